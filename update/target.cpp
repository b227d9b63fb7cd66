// FileChecksum, the directory enumeration on the platform's find services, and
// the search for the file an update entry patches.
#include <string.h>

#include "update/output.h"
#include "update/update.h"

// Two buffers: the helper thread digests one block while the next is read
// into the other and checksummed; the last block is digested here.
static uint8_t checksumBuffers[2][OUTPUT_BUFFER_SIZE];
static Sha256State checksumDigest;

FileChecksum file_checksum(const char* path, bool withDigest) {
  HFILE file;
  if (platform_open_read(path, &file) != NO_ERROR) return FileChecksum{0, 0, false, {}, false, {}};
  FileChecksum result = file_checksum_open(file, withDigest);
  DosClose(file);
  return result;
}

FileChecksum file_checksum_open(HFILE file, bool withDigest) {
  FileChecksum result = {0, 0, false, {}, false, {}};
  // The state before the first byte is read: a change after it gives the
  // file another state.
  if (withDigest) result.stateKnown = DosQueryFileState(file, &result.state) == NO_ERROR;
  // A file just opened is read from its start: its size is all to ask.
  FILESTATUS3 status;
  bool ok = DosQueryFileInfo(file, FIL_STANDARD, &status, sizeof status) == NO_ERROR;
  const ULONGLONG size = ok ? status.cbFile : 0;
  DosWaitHelper();
  sha256_init(&checksumDigest);
  uint64_t taken = 0;
  uint32_t turn = 0;
  uint16_t h = 0;
  while (ok && taken < size) {
    uint8_t* buffer = checksumBuffers[turn];
    ULONG want = size - taken < OUTPUT_BUFFER_SIZE ? ULONG(size - taken) : OUTPUT_BUFFER_SIZE;
    ULONG got = 0;
    ok = DosRead(file, buffer, want, &got) == NO_ERROR && got == want;
    if (ok) {
      taken += got;
      // The last block (a small file's only one) has nothing to overlap:
      // the helper would only add its wake-up.
      if (withDigest && taken < size) digest_beside(&checksumDigest, buffer, got);
      h = checksum_block(h, buffer, got);
      if (withDigest && taken == size) {
        DosWaitHelper();
        sha256_update(&checksumDigest, buffer, got);
      }
      turn ^= 1;
    }
  }
  DosWaitHelper();
  if (ok) {
    result.checksum = h;
    result.size = size;
    result.readable = true;
    if (withDigest) sha256_final(&checksumDigest, result.digest);
  }
  return result;
}

static void find_copy(const FILEFINDBUF3& buf, FindRecord* record) {
  record->attrib = uint8_t(buf.attrFile);
  record->writeTime = buf.ftimeLastWrite;
  record->writeDate = buf.fdateLastWrite;
  record->size = buf.cbFile;
  memcpy(record->name, buf.achName, sizeof record->name);
  record->name[sizeof record->name - 1] = 0;
}

bool find_first(uint32_t filter, FindRecord* record, const char* pattern) {
  FILEFINDBUF3 buf;
  record->handle = (filter & FIND_OWN_HANDLE) ? HDIR_CREATE : HDIR_SYSTEM;
  record->count = 1;
  ULONG count = 1;
  APIRET rc = DosFindFirst(pattern, &record->handle, filter & ~FIND_OWN_HANDLE, &buf,
                           sizeof buf, &count, FIL_STANDARD);
  record->count = count;
  if (rc != NO_ERROR || count == 0) return false;
  find_copy(buf, record);
  return true;
}

bool find_next(FindRecord* record) {
  FILEFINDBUF3 buf;
  ULONG count = 1;
  APIRET rc = DosFindNext(record->handle, &buf, sizeof buf, &count);
  record->count = count;
  if (rc != NO_ERROR || count == 0) {
    if (record->handle != HDIR_SYSTEM) DosFindClose(record->handle);
    return false;
  }
  find_copy(buf, record);
  return true;
}

namespace {

// A state of a file proven to be an old version, and the checksums of that
// content.
struct ProvenOld {
  FILESTATE state;
  uint64_t size;
  uint16_t checksum;
  bool used;
  uint8_t digest[SHA256_DIGEST_SIZE];
};
// Slots by the file's identity, open addressing with linear probing. Three
// quarters filled at most, so that a search that misses ends soon.
constexpr uint32_t PROVEN_OLD_SLOTS = 4096;
static_assert((PROVEN_OLD_SLOTS & (PROVEN_OLD_SLOTS - 1)) == 0, "a power of two, for the mask");
static_assert(PROVEN_OLD_MAX <= PROVEN_OLD_SLOTS / 4 * 3, "room left for every search to end");
ProvenOld proven[PROVEN_OLD_SLOTS];
uint32_t provenCount;

// The slot of the file's identity, or the free slot where it would go.
ProvenOld& proven_slot(const FILEID& id) {
  uint64_t h = (id.inode ^ (id.device << 32 | id.device >> 32)) * 0x9E3779B97F4A7C15ull;
  uint32_t k = uint32_t(h >> 32) & (PROVEN_OLD_SLOTS - 1);
  while (proven[k].used && (proven[k].state.id.inode != id.inode || proven[k].state.id.device != id.device))
    k = (k + 1) & (PROVEN_OLD_SLOTS - 1);
  return proven[k];
}

// The checksum alone is fooled by NUL bytes in front (they leave it 0) and
// by many other edits; the size in the record has to agree as well, and
// with the package's digests the SHA-256 too.
TargetMatch match_of(const EntryRecord& entry, const FileChecksum& sum, const ExtensionData* info) {
  if (sum.checksum == entry.oldChecksum && sum.size == entry.oldSize &&
      (!info || sha256_equal(sum.digest, info->oldDigest)))
    return MATCH_OLD;
  if (sum.checksum == entry.newChecksum && sum.size == entry.newSize &&
      (!info || sha256_equal(sum.digest, info->newDigest)))
    return MATCH_NEW;
  return MATCH_NONE;
}

}  // namespace

void proven_old_reset() {
  memset(proven, 0, sizeof proven);
  provenCount = 0;
}

void proven_old_note(const FileChecksum& sum) {
  if (!sum.readable || !sum.stateKnown || !sum.state.settled) return;
  ProvenOld& slot = proven_slot(sum.state.id);
  if (!slot.used) {
    if (provenCount == PROVEN_OLD_MAX) return;
    provenCount++;
  }
  slot.state = sum.state;
  slot.size = sum.size;
  slot.checksum = sum.checksum;
  slot.used = true;
  memcpy(slot.digest, sum.digest, sizeof slot.digest);
}

bool proven_old_find(const char* path, FileChecksum* sum) {
  if (provenCount == 0) return false;
  FILESTATE now;
  if (DosQueryPathState(path, &now) != NO_ERROR) return false;
  const ProvenOld& slot = proven_slot(now.id);
  if (!slot.used || !DosSameFileState(slot.state, now)) return false;
  *sum = FileChecksum{slot.checksum, slot.size, true, {}, true, now};
  memcpy(sum->digest, slot.digest, sizeof sum->digest);
  return true;
}

TargetMatch check_candidate(const EntryRecord& entry, const char* path, uint64_t* size) {
  const ExtensionData* info = entry_file_info;
  FileChecksum sum;
  // The target search of the apply pass meets again the files that the first
  // pass proved; only the old version is taken on that proof.
  if (info && proven_old_find(path, &sum) && match_of(entry, sum, info) == MATCH_OLD) {
    *size = sum.size;
    return MATCH_OLD;
  }
  sum = file_checksum(path, info != nullptr);
  if (!sum.readable) return MATCH_NONE;
  *size = sum.size;
  TargetMatch match = match_of(entry, sum, info);
  if (match == MATCH_OLD && info) proven_old_note(sum);
  return match;
}

// Joins prefix and name into out (a name's room); false when too long.
static bool join(char* out, const char* prefix, const char* name) {
  size_t p = strlen(prefix), n = strlen(name);
  if (p + n > NAME_SIZE_MAX - 1) return false;
  memcpy(out, prefix, p);
  memcpy(out + p, name, n + 1);
  return true;
}

// A run killed between moving the old version to its backup name and putting
// the new one in place (where the file system has no hard links) leaves the
// old version under the backup name alone. With nothing under the name
// looked for, and the new version not yet under newName, a backup in the old
// version is the file to patch; it stays the backup, since oldName becomes
// its name.
static TargetMatch old_under_backup(EntryRecord* entry, const char* prefix, uint64_t* size) {
  const char* backup = entry->backupName;
  size_t n = strlen(backup);
  if (n == 0 || backup[n - 1] == '\\' || same_name(backup, entry->oldName) || same_name(backup, entry->newName))
    return MATCH_NONE;
  static char path[NAME_SIZE_MAX], newName[NAME_SIZE_MAX];
  if (!join(path, backup[0] == '\\' ? "" : prefix, installation_name(backup)) ||
      !join(newName, prefix, entry->newName))
    return MATCH_NONE;
  FindRecord found;
  uint64_t newSize;
  if (!same_name(entry->oldName, entry->newName) && find_first(FILE_NORMAL, &found, newName) &&
      check_candidate(*entry, newName, &newSize) != MATCH_NONE)
    return MATCH_NONE;
  if (!find_first(FILE_NORMAL, &found, path) || check_candidate(*entry, path, size) != MATCH_OLD) return MATCH_NONE;
  memcpy(entry->oldName, path, sizeof path);
  memcpy(entry->newName, newName, sizeof newName);
  memcpy(entry->backupName, path, sizeof path);
  return MATCH_OLD;
}

TargetMatch locate_target(EntryRecord* entry, uint16_t flags, const char* name,
                          const char* prefix, uint64_t* size) {
  // Each level keeps only its prefix (the caller's subPrefix) while it
  // searches below: the rest is done with before the next level starts, so
  // a deep search costs a name's room a level (at most the handles' depth).
  static char candidate[NAME_SIZE_MAX];
  if (!join(candidate, prefix, name)) return MATCH_NONE;
  FindRecord found;
  if (find_first(FILE_NORMAL, &found, candidate)) {
    TargetMatch match = check_candidate(*entry, candidate, size);
    if (match != MATCH_NONE) {
      // The rewritten names must fit their fields; a level whose names would
      // not fit is passed over like a wrong file.
      // A backupName in the root form names a path from the installation's
      // root: it gets no prefix and loses its leading backslash.
      static char newName[NAME_SIZE_MAX], backupName[NAME_SIZE_MAX];
      bool rootBackup = entry->backupName[0] == '\\';
      if (join(newName, prefix, entry->newName) &&
          join(backupName, rootBackup ? "" : prefix, installation_name(entry->backupName))) {
        memcpy(entry->oldName, candidate, sizeof candidate);
        memcpy(entry->newName, newName, sizeof newName);
        memcpy(entry->backupName, backupName, sizeof backupName);
        return match;
      }
    }
  } else if (old_under_backup(entry, prefix, size) == MATCH_OLD) {
    return MATCH_OLD;
  }
  if (!(flags & PKG_SEARCH_SUBDIRS)) return MATCH_NONE;

  static char pattern[NAME_SIZE_MAX + 4];
  strcpy(pattern, prefix);
  strcat(pattern, "*.*");
  FindRecord level;
  if (!find_first(FILE_DIRECTORY | FIND_OWN_HANDLE, &level, pattern)) return MATCH_NONE;
  do {
    if (!(level.attrib & FILE_DIRECTORY) || level.name[0] == '.') continue;
    char subPrefix[NAME_SIZE_MAX];
    size_t p = strlen(prefix), n = strlen(level.name);
    if (p + n + 1 > NAME_SIZE_MAX - 1) continue;
    memcpy(subPrefix, prefix, p);
    memcpy(subPrefix + p, level.name, n);
    subPrefix[p + n] = '\\';
    subPrefix[p + n + 1] = 0;
    TargetMatch match = locate_target(entry, flags, name, subPrefix, size);
    if (match != MATCH_NONE) {
      DosFindClose(level.handle);
      return match;
    }
  } while (find_next(&level));
  return MATCH_NONE;
}

TargetMatch find_update_target(EntryRecord* entry, uint16_t flags, uint64_t* size) {
  static char stored[NAME_SIZE_MAX];
  memcpy(stored, entry->oldName, sizeof stored);
  TargetMatch match = locate_target(entry, flags, stored, "", size);
  if (match != MATCH_NONE || same_name(entry->oldName, entry->newName)) return match;
  FileChecksum sum = file_checksum(entry->newName, entry_file_info != nullptr);
  if (sum.readable && sum.checksum == entry->newChecksum && sum.size == entry->newSize &&
      (!entry_file_info || sha256_equal(sum.digest, entry_file_info->newDigest))) {
    *size = sum.size;
    // As the search does, oldName becomes the file found.
    memcpy(entry->oldName, entry->newName, sizeof entry->oldName);
    return MATCH_NEW;
  }
  return MATCH_NONE;
}
