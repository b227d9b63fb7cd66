// The OutputWriter, the temporary file, and putting a finished file in place.
//
// Replacing a file never removes its old version before the new one is in
// place: the new version is flushed to the disk in a temporary file, a backup
// (when asked for) is made as a second name of the old file, and one atomic
// rename puts the new version under newName. A failed step puts back what
// was there.
#include "update/output.h"

#include <string.h>

#include "console/console.h"
#include "report/report.h"
#include "update/update.h"

OutputWriter output_writer;
Sha256State output_digest;
const ExtensionData* entry_file_info;

void output_fold(uint16_t* h, const uint8_t* data, uint32_t n) {
  *h = checksum_block(*h, data, n);
  if (entry_file_info) sha256_update(&output_digest, data, n);
}

bool output_digest_matches() {
  if (!entry_file_info) return true;
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&output_digest, digest);
  return sha256_equal(digest, entry_file_info->newDigest);
}
char tempName[TEMP_NAME_SIZE];

void out_reset(HFILE handle) {
  output_writer.handle = handle;
  output_writer.bufPos = 0;
  output_writer.written = 0;
  output_writer.failed = false;
  sha256_init(&output_digest);
}

static void out_write_buffer() {
  OutputWriter& w = output_writer;
  if (w.bufPos == 0 && !w.failed) return;
  ULONG done = 0;
  if (!w.failed && (DosWrite(w.handle, w.buffer, w.bufPos, &done) != NO_ERROR || done != w.bufPos))
    w.failed = true;
  w.bufPos = 0;
}

uint32_t out_reserve(uint32_t count, uint8_t** room) {
  OutputWriter& w = output_writer;
  if (w.bufPos == OUTPUT_BUFFER_SIZE) out_write_buffer();
  uint32_t n = OUTPUT_BUFFER_SIZE - w.bufPos;
  if (n > count) n = count;
  *room = w.buffer + w.bufPos;
  w.bufPos += n;
  w.written += n;
  return n;
}

void out_put_bytes(const uint8_t* data, uint32_t count) {
  while (count > 0) {
    uint8_t* room;
    uint32_t n = out_reserve(count, &room);
    memcpy(room, data, n);
    data += n;
    count -= n;
  }
}

void out_flush() { out_write_buffer(); }

void set_write_time(const EntryRecord& entry) {
  FILESTATUS3 status;
  if (DosQueryFileInfo(output_writer.handle, FIL_STANDARD, &status, sizeof status) != NO_ERROR)
    return;
  status.fdateLastWrite = entry.fileDate;
  status.ftimeLastWrite = entry.fileTime;
  DosSetFileInfo(output_writer.handle, FIL_STANDARD, &status, sizeof status);
}

// Whether the temporary file has its name on disk yet. It is made without a
// name where the file system allows, and named only once it is complete and
// on the disk, right before it is renamed into place: a run that is killed
// while writing leaves nothing behind.
static bool tempNamed;

// The temporary names, "_UPDTEMP.AAA" to "_UPDTEMP.ZZZ" in the directory
// of targetName: tempName becomes the i-th.
constexpr int TEMP_NAMES = 26 * 26 * 26;
static void temp_name(const char* targetName, int i) {
  const char* slash = strrchr(targetName, '\\');
  size_t dir = slash ? size_t(slash - targetName) + 1 : 0;
  memcpy(tempName, targetName, dir);
  strcpy(tempName + dir, "_UPDTEMP.AAA");
  char* letters = tempName + dir + 9;
  letters[0] = char('A' + i / 676);
  letters[1] = char('A' + i / 26 % 26);
  letters[2] = char('A' + i % 26);
}

bool make_temp_link(const char* targetName, const char* linkTarget) {
  for (int i = 0; i < TEMP_NAMES; i++) {
    temp_name(targetName, i);
    // The creation fails on any name that exists, a dangling link too.
    APIRET rc = DosCreateSymLink(linkTarget, tempName);
    if (rc == NO_ERROR) return true;
    if (rc != ERROR_ACCESS_DENIED) return false;
  }
  return false;
}

bool make_temp_file(const char* targetName, HFILE* handle) {
  for (int i = 0; i < TEMP_NAMES; i++) {
    temp_name(targetName, i);
    if (file_exists(tempName)) continue;
    // The name is free: it cannot be opened for reading.
    APIRET rc = DosOpenUnnamed(tempName, handle);
    if (rc != ERROR_NOT_SUPPORTED) {
      tempNamed = false;
      return rc == NO_ERROR;
    }
    // Create it only if it still is free: a file that appeared in the
    // meantime, or one we may not read, is never truncated.
    tempNamed = true;
    ULONG action;
    if (DosOpen(tempName, handle, &action, 0, FILE_NORMAL, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_NOINHERIT |
                    OPEN_FLAGS_RANDOMSEQUENTIAL,
                nullptr) != NO_ERROR)
      return false;
    leftovers_record_temp(*handle, tempName);
    return true;
  }
  // Every name from AAA to ZZZ is taken: the entry fails rather than
  // replacing a file that is not ours.
  return false;
}

bool out_commit(const EntryRecord& entry, const char* modeOf) {
  OutputWriter& w = output_writer;
  out_flush();
  set_write_time(entry);
  bool ok = !w.failed && DosSetFileMode(w.handle, modeOf) == NO_ERROR;
  // The package's own mode and exact time replace the guess and the DOS
  // stamp, before the file takes its name.
  const ExtensionData* info = entry_file_info;
  if (ok && info && (info->flags & EXT_HAS_MODE)) ok = DosSetFileModeExact(w.handle, info->mode) == NO_ERROR;
  if (ok && info && (info->flags & EXT_HAS_TIME))
    ok = DosSetFileTimeExact(w.handle, info->mtimeSeconds, info->mtimeNanoseconds) == NO_ERROR;
  ok = ok && DosResetBuffer(w.handle) == NO_ERROR;
  if (ok && !tempNamed) {
    leftovers_record_temp(w.handle, tempName);
    ok = DosLinkHandle(w.handle, tempName) == NO_ERROR;
    tempNamed = ok;
  }
  if (DosClose(w.handle) != NO_ERROR) ok = false;
  if (!ok && tempNamed) DosDelete(tempName);
  return ok;
}

void out_discard() {
  DosClose(output_writer.handle);
  if (tempNamed) DosDelete(tempName);
}

bool file_exists(const char* name) {
  HFILE probe;
  if (platform_open_read(name, &probe) != NO_ERROR) return false;
  DosClose(probe);
  return true;
}

// The directories waiting for their flush, each as the name of a file in it;
// one per distinct directory part. When the table is full it is flushed. A
// release touches files in hundreds of directories (next.js: about 500), in
// no order, so the table holds that many.
constexpr int PENDING_DIRS = 1024;
static char pendingDirs[PENDING_DIRS][NAME_FIELD_SIZE];
static int pendingCount;
static bool pendingCreations;  // a rename or link waits among them

static size_t dir_part_length(const char* name) {
  const char* slash = strrchr(name, '\\');
  return slash ? size_t(slash - name) : 0;
}

static void dir_sync_ask(const char* name, bool creation) {
  size_t length = dir_part_length(name);
  pendingCreations = pendingCreations || creation;
  for (int i = 0; i < pendingCount; i++)
    if (dir_part_length(pendingDirs[i]) == length && strncmp(pendingDirs[i], name, length) == 0)
      return;
  if (pendingCount == PENDING_DIRS) dir_sync_pending();
  strncpy(pendingDirs[pendingCount], name, NAME_FIELD_SIZE - 1);
  pendingDirs[pendingCount][NAME_FIELD_SIZE - 1] = 0;
  pendingCount++;
}

void dir_sync_later(const char* name) { dir_sync_ask(name, false); }

void dir_sync_pending() {
  for (int i = 0; i < pendingCount; i++) DosSyncDir(pendingDirs[i]);
  pendingCount = 0;
  pendingCreations = false;
}

void dir_sync_before_removal() {
  if (pendingCreations) dir_sync_pending();
}

bool install_temp(const char* name) {
  if (DosReplace(tempName, name) != NO_ERROR) {
    DosDelete(tempName);
    return false;
  }
  dir_sync_ask(name, true);
  return true;
}

namespace {

enum Exchanged { EXCHANGE_DONE, EXCHANGE_FAILED, EXCHANGE_UNSUPPORTED };

// The backup of an update in place where the file system has no hard links:
// one atomic exchange puts the new version under oldName and the old one
// under the temporary name, which then moves to backupName. At no instant is
// oldName without a version; a kill between the two steps leaves the old
// version under the temporary name, which the journal moves on at the next
// run.
Exchanged exchange_into_backup(const EntryRecord& entry) {
  leftovers_record_backup(tempName, entry.oldName, entry.backupName);
  APIRET rc = DosExchange(tempName, entry.oldName);
  if (rc == ERROR_NOT_SUPPORTED) return EXCHANGE_UNSUPPORTED;
  if (rc != NO_ERROR) {
    DosDelete(tempName);
    return EXCHANGE_FAILED;
  }
  dir_sync_ask(entry.oldName, true);
  if (DosMove(tempName, entry.backupName) == NO_ERROR) {
    dir_sync_ask(entry.backupName, true);
    return EXCHANGE_DONE;
  }
  // Both back where they were, and the new version gone with the entry.
  if (DosExchange(tempName, entry.oldName) == NO_ERROR) {
    DosDelete(tempName);
    return EXCHANGE_FAILED;
  }
  // The new version is in place and the old one under the temporary name:
  // the next run gives it its backup name.
  leftovers_keep();
  return EXCHANGE_DONE;
}

}  // namespace

bool replace_with_temp(const EntryRecord& entry, uint16_t flags) {
  const char* oldName = entry.oldName;
  const char* backupName = entry.backupName;
  size_t backupLength = strlen(backupName);
  // An empty backupName, or one that the search turned into a directory
  // prefix, names no file: no backup is made. Nor is one under newName,
  // which the new version takes: the old version only leaves oldName, as a
  // move to that name would have it, and PKG_DELETE_BACKUP cannot then
  // delete the new version.
  bool named = backupLength > 0 && backupName[backupLength - 1] != '\\' &&
               !same_name(backupName, oldName);
  bool intoNew = named && same_name(backupName, entry.newName);
  bool backup = named && !intoNew;
  // With PKG_DELETE_BACKUP the backup would be deleted at once: none is
  // made, and only the file under its name goes, as the deletion would
  // have taken it.
  bool keep = backup && !(flags & PKG_DELETE_BACKUP);
  bool inPlace = same_name(oldName, entry.newName);
  bool linked = false, moved = false;
  if (backup) {
    // The file under backupName is replaced by this backup.
    if (file_exists(backupName) && DosDelete(backupName) != NO_ERROR) {
      DosDelete(tempName);
      return false;
    }
    dir_sync_later(backupName);
  }
  if (keep) {
    if (DosLink(oldName, backupName) == NO_ERROR) {
      linked = true;
    } else if (inPlace) {
      switch (exchange_into_backup(entry)) {
        case EXCHANGE_DONE: return true;
        case EXCHANGE_FAILED: return false;
        case EXCHANGE_UNSUPPORTED: break;
      }
    }
    // Neither links nor the exchange: the old version moves. A run killed
    // before the rename below leaves it under backupName alone, where the
    // next run's search finds it.
    if (!linked) {
      if (DosMove(oldName, backupName) != NO_ERROR) {
        DosDelete(tempName);
        return false;
      }
      moved = true;
    }
    dir_sync_ask(backupName, true);
  }
  if (!install_temp(entry.newName)) {
    // The old version goes back to where it was: under oldName only.
    if (moved) DosMove(backupName, oldName);
    if (linked) DosDelete(backupName);
    return false;
  }
  // The old version now leaves oldName, as a move to backupName would have
  // it; when newName is oldName the rename already replaced it.
  if ((linked || intoNew || (backup && !keep)) && !inPlace) {
    dir_sync_before_removal();
    DosDelete(oldName);
    dir_sync_later(oldName);
  }
  return true;
}

// A name stays inside the installation: the rules of its form, and no
// directory on its way is a link (the platform refuses such a path).
static bool name_stays_inside(const char* name, bool rootAllowed) {
  if (!name_inside_installation(name, rootAllowed)) return false;
  FILESTATUS3 status;
  return DosQueryPathInfo(installation_name(name), FIL_STANDARD, &status, sizeof status) !=
         ERROR_INVALID_NAME;
}

bool entry_names_inside(const EntryRecord& entry) {
  const char* refused = nullptr;
  switch (entry.type) {
    case ENT_UPDATE:
      if (!name_stays_inside(entry.oldName, false)) refused = entry.oldName;
      else if (!name_stays_inside(entry.newName, false)) refused = entry.newName;
      else if (!name_stays_inside(entry.backupName, true)) refused = entry.backupName;
      break;
    case ENT_ADD:
    case ENT_MKDIR:
    case ENT_EXTENSION:
      if (!name_stays_inside(entry.newName, false)) refused = entry.newName;
      break;
    default:
      if (!name_stays_inside(entry.oldName, false)) refused = entry.oldName;
      break;
  }
  if (!refused) return true;
  con_message(MSG_NAME_REFUSED);
  failure_add(entry.type, refused);
  return false;
}
