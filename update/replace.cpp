// Putting a finished temporary file in place.
//
// Replacing a file never removes its old version before the new one is in
// place: the new version is flushed to the disk in a temporary file, a backup
// (when asked for) is made as a second name of the old file, and one atomic
// rename puts the new version under newName. A failed step puts back what
// was there.
#include "update/replace.h"

#include <string.h>

#include "package/names.h"
#include "update/dir_sync.h"
#include "update/leftovers.h"
#include "update/name_checks.h"
#include "update/temp_file.h"
#include "update/undo.h"

bool install_temp(const char* name) {
  if (DosReplace(tempName, name) != NO_ERROR) {
    DosDelete(tempName);
    return false;
  }
  dir_sync_created(name);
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
  dir_sync_created(entry.oldName);
  if (DosMove(tempName, entry.backupName) == NO_ERROR) {
    dir_sync_created(entry.backupName);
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
    undo_keep(backupName, undo_new(MADE_ANY_FILE));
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
      undo_keep(oldName, undo_new(MADE_NOTHING));
      if (DosMove(oldName, backupName) != NO_ERROR) {
        DosDelete(tempName);
        return false;
      }
      moved = true;
    }
    dir_sync_created(backupName);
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
    undo_keep(oldName, undo_new(MADE_NOTHING));
    dir_sync_before_removal();
    DosDelete(oldName);
    dir_sync_later(oldName);
  }
  return true;
}
