// The user's files: what stands under an entry's name, told by the
// package's digests, and the copy of a user's file kept beside the new
// version (update/user_files.h).
#include "update/user_files.h"

#include <string.h>

#include "update/dir_sync.h"
#include "update/owners.h"
#include "update/undo.h"
#include "update/update.h"

namespace {

// A regular file stands under name (not a link, a directory or a device).
bool regular_file(const char* name, bool* other) {
  FILESTATUS3 status;
  APIRET rc = DosQueryPathInfo(name, FIL_STANDARD, &status, sizeof status);
  *other = rc == NO_ERROR && (status.attrFile & (FILE_DIRECTORY | FILE_SYSTEM)) != 0;
  // A name that cannot be looked at is not taken for anything.
  if (rc != NO_ERROR && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) *other = true;
  return rc == NO_ERROR && !*other;
}

bool same_file(const char* a, const char* b) {
  FILEID x, y;
  return DosQueryPathId(a, &x) == NO_ERROR && DosQueryPathId(b, &y) == NO_ERROR && x.device == y.device &&
         x.inode == y.inode;
}

bool exists(const char* name) {
  FILESTATUS3 status;
  return DosQueryPathInfo(name, FIL_STANDARD, &status, sizeof status) != ERROR_FILE_NOT_FOUND;
}

}  // namespace

DeleteTarget delete_target(const char* name, const ExtensionData& info) {
  bool other;
  if (!regular_file(name, &other)) {
    if (!other) return DELETE_VENDORS;  // nothing there
    FILESTATUS3 status;
    return DosQueryPathInfo(name, FIL_STANDARD, &status, sizeof status) == NO_ERROR &&
                   (status.attrFile & FILE_DIRECTORY) != 0
               ? DELETE_VENDORS
               : DELETE_USERS;
  }
  FileChecksum sum = file_checksum(name, true);
  if (!sum.readable) return DELETE_USERS;
  if (sha256_equal(sum.digest, info.oldDigest)) return DELETE_VENDORS;
  // The new digest names the version a rename in case only puts under a
  // name that the case-insensitive rule finds here; under the exact rule
  // no other name is found here, and a file that is not the old version is
  // the user's.
  if (name_rule() == NAMES_FOLD_CASE && (info.flags & EXT_HAS_NEW_DIGEST) && sha256_equal(sum.digest, info.newDigest))
    return DELETE_DONE;
  return DELETE_USERS;
}

namespace {

// What stands under name against the add's versions.
AddTarget version_under(const char* name, const EntryRecord& entry, const ExtensionData& info) {
  bool other;
  if (!regular_file(name, &other)) return ADD_FREE;
  FileChecksum sum = file_checksum(name, true);
  if (sum.readable && sum.size == entry.newSize && sum.checksum == entry.newChecksum &&
      sha256_equal(sum.digest, info.newDigest))
    return ADD_UP_TO_DATE;
  // A configuration file the user left as the vendor shipped it is updated
  // as any other.
  if (sum.readable && (info.flags & EXT_CONFIG_FILE) && (info.flags & EXT_HAS_OLD_DIGEST) &&
      sha256_equal(sum.digest, info.oldDigest))
    return ADD_FREE;
  return ADD_USERS_FILE;
}

// The name beside name with suffix and, from the second on, "-number":
// false when it would not fit a name field with room for "-9".
bool beside_name(const char* name, const char* suffix, char number, char* out) {
  size_t n = strlen(name), k = strlen(suffix);
  if (n + k + 2 > NAME_SIZE_MAX - 1) return false;
  memcpy(out, name, n);
  memcpy(out + n, suffix, k + 1);
  if (number > '1') {
    out[n + k] = '-';
    out[n + k + 1] = number;
    out[n + k + 2] = 0;
  }
  return true;
}

}  // namespace

AddTarget add_target(const EntryRecord& entry, const ExtensionData& info) {
  return version_under(entry.newName, entry, info);
}

bool config_new_name(const EntryRecord& entry, const ExtensionData& info, char* beside, bool* upToDate) {
  for (char number = '1'; number <= '9'; number++) {
    if (!beside_name(entry.newName, ".parvane-new", number, beside)) return false;
    *upToDate = exists(beside);
    if (!*upToDate) return true;
    if (version_under(beside, entry, info) == ADD_UP_TO_DATE) return true;
  }
  return false;
}

bool keep_users_file(const char* name, char* kept) {
  for (char number = '1'; number <= '9'; number++) {
    if (!beside_name(name, ".parvane-user", number, kept)) return false;
    if (exists(kept)) {
      if (same_file(name, kept)) return true;
      continue;
    }
    // The undo takes this second name away again, when it still is one.
    UndoNew second = undo_new(MADE_SECOND_NAME);
    if (DosQueryPathId(name, &second.id) == NO_ERROR) undo_keep(kept, second);
    APIRET rc = DosLink(name, kept);
    if (rc == ERROR_NOT_SUPPORTED) rc = DosMove(name, kept);
    if (rc != NO_ERROR) return false;
    // The copy's name is on the disk before the new version's rename takes
    // the file's own name away from it.
    dir_sync_created(kept);
    dir_sync_before_removal();
    return true;
  }
  return false;
}

bool stamp_up_to_date(const char* name, const ExtensionData& info) {
  // The owner and attributes the package records first, as on a file it
  // writes; the set-ID bits only with the owner.
  undo_keep_state(name, entry_ownership == nullptr ? &info : nullptr);
  bool ok = entry_ownership == nullptr || owners_give_path(name, name, name);
  if (info.flags & EXT_HAS_MODE) ok = DosSetPathModeExact(name, owners_mode_for(name, info.mode)) == NO_ERROR && ok;
  if (info.flags & EXT_HAS_TIME)
    ok = DosSetPathTimeExact(name, info.mtimeSeconds, info.mtimeNanoseconds) == NO_ERROR && ok;
  return ok;
}
