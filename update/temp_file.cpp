// The temporary file in which every file the engine writes is built, beside
// the file it is to replace, and its end: committed to the disk with its
// time stamp and mode, or discarded.
#include "update/temp_file.h"

#include <string.h>

#include "package/extension.h"

#include "update/leftovers.h"
#include "update/name_checks.h"
#include "update/output.h"
#include "update/owners.h"
#include "update/update.h"

char tempName[TEMP_NAME_SIZE];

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

void temp_link_record(const char* targetName, char* recorded, uint32_t* at) {
  // The first name free now: a name taken is passed over before it is
  // recorded, since the record of a name made after it holds no identity
  // and the next run would take what stands under it for ours.
  for (int i = 0; i < TEMP_NAMES; i++) {
    temp_name(targetName, i);
    FILEID taken;
    if (DosQueryPathId(tempName, &taken) == NO_ERROR) continue;
    memcpy(recorded, tempName, TEMP_NAME_SIZE);
    *at = leftovers_record_name(tempName);
    return;
  }
  recorded[0] = 0;
  *at = 0;
}

// A link or a node under the first temporary name free now, made by create:
// the name recorded with the group is used when it is free (an earlier link
// of the group took it and moved on); any other is recorded now and on the
// disk before it exists.
template <class Create>
static bool make_temp_named(const char* targetName, const char* recorded, uint32_t recordAt, Create create) {
  for (int i = 0; i < TEMP_NAMES; i++) {
    temp_name(targetName, i);
    FILEID taken;
    if (DosQueryPathId(tempName, &taken) == NO_ERROR) continue;
    uint32_t at = recordAt;
    if (recordAt == 0 || strcmp(tempName, recorded) != 0) {
      at = leftovers_record_name(tempName);
      leftovers_flush();
    }
    recordAt = 0;
    // The creation fails on any name that exists, a dangling link too; only
    // then is the next name tried. Any other failure (a directory that may
    // not be written, a read-only file system) would meet every name alike.
    APIRET rc = create(tempName);
    if (rc == NO_ERROR) {
      // Held by its identity from now on, as a file is: whatever takes the
      // temporary name after this one has moved on is not this one.
      if (DosQueryPathId(tempName, &taken) == NO_ERROR) leftovers_name_made(at, taken);
      return true;
    }
    leftovers_cancel_name(at);
    if (rc != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool make_temp_link(const char* targetName, const char* linkTarget, const char* recorded, uint32_t recordAt) {
  return make_temp_named(targetName, recorded, recordAt,
                         [linkTarget](const char* name) { return DosCreateSymLink(linkTarget, name); });
}

bool make_temp_special(const char* targetName, const ExtensionData& node) {
  return make_temp_named(targetName, nullptr, 0, [&node](const char* name) {
    return DosCreateSpecial(name, node.specialType, node.devMajor, node.devMinor);
  });
}

bool make_temp_file(const char* targetName, HFILE* handle) {
  // A file without a name needs no free name yet: it takes the first one
  // free when it is flushed (temp_name_flushed). Only its directory counts.
  temp_name(targetName, 0);
  const APIRET unnamed = DosOpenUnnamed(tempName, handle);
  if (unnamed != ERROR_NOT_SUPPORTED) {
    tempNamed = false;
    return unnamed == NO_ERROR;
  }
  for (int i = 0; i < TEMP_NAMES; i++) {
    temp_name(targetName, i);
    if (file_exists(tempName)) continue;
    // The name is free: it cannot be opened for reading. Create it only if
    // it still is free: a file that appeared in the meantime, or one we may
    // not read, is never truncated.
    // Its record comes first, on the disk, so that neither a kill nor a
    // power cut right after the creation leaves the file unrecorded; it is
    // voided when the name was taken after all.
    tempNamed = true;
    const uint32_t at = leftovers_record_name(tempName);
    leftovers_flush();
    ULONG action;
    const APIRET rc = DosOpen(tempName, handle, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_NOINHERIT |
                                  OPEN_FLAGS_RANDOMSEQUENTIAL,
                              nullptr);
    // A name taken after all goes on to the next; any other failure ends
    // the entry at once.
    if (rc != NO_ERROR) {
      leftovers_cancel_name(at);
      if (rc == ERROR_OPEN_FAILED) continue;
      return false;
    }
    FILEID id;
    if (DosQueryFileId(*handle, &id) == NO_ERROR) leftovers_name_made(at, id);
    return true;
  }
  // Every name from AAA to ZZZ is taken: the entry fails rather than
  // replacing a file that is not ours.
  return false;
}

bool temp_is_named() { return tempNamed; }

bool out_finish(const EntryRecord& entry, const char* replaced) {
  OutputWriter& w = output_writer;
  out_flush();
  // The package's own mode and exact time take the place of the guess and
  // the DOS stamp, before the file takes its name; the guess, which walks
  // the path of the file it replaces, is made only without them.
  const ExtensionData* info = entry_file_info;
  const bool exactMode = info && (info->flags & EXT_HAS_MODE), exactTime = info && (info->flags & EXT_HAS_TIME);
  if (!exactTime) set_write_time(entry);
  bool ok = !w.failed;
  // The owner first, then the attributes, the mode last (owners.h).
  if (ok) ok = owners_give_file(w.handle, replaced, entry.newName, exactMode ? info : nullptr);
  if (ok && exactTime) ok = DosSetFileTimeExact(w.handle, info->mtimeSeconds, info->mtimeNanoseconds) == NO_ERROR;
  if (ok) {
    // The data goes to the disk while the next files are made; the group's
    // flush then mostly finds it there.
    DosStartWrite(w.handle);
    return true;
  }
  out_discard();
  return false;
}

bool temp_name_flushed(HFILE handle, const char* targetName) {
  // The link itself tells whether a name is free: it fails on any name
  // that exists in any case, so no name is looked up before it; only after
  // a failure is the name asked for, to tell a taken name, where the next
  // one is tried, from a link that failed. Each name is recorded in the
  // journal before it is tried; a record of a name that turned out taken
  // names another file, which the next run leaves alone. The first name's
  // record the group made and flushed with its files (temp_name_record);
  // a later one is flushed before its link.
  for (int i = 0; i < TEMP_NAMES; i++) {
    temp_name(targetName, i);
    if (i > 0) {
      leftovers_record_temp(handle, tempName);
      leftovers_flush();
    }
    const APIRET rc = DosLinkHandle(handle, tempName);
    if (rc == NO_ERROR) return true;
    FILEID taken;
    if (rc != ERROR_ACCESS_DENIED || DosQueryPathId(tempName, &taken) != NO_ERROR) return false;
  }
  return false;
}

void temp_name_record(HFILE handle, const char* targetName) {
  temp_name(targetName, 0);
  leftovers_record_temp(handle, tempName);
}

void out_discard() {
  DosClose(output_writer.handle);
  if (tempNamed) DosDelete(tempName);
}
