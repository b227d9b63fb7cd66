// The user's files: what stands under an entry's name, told by the
// package's digests, and the copy of a user's file kept beside the new
// version (update/user_files.h).
#include "update/user_files.h"

#include <string.h>

#include "update/dir_sync.h"
#include "update/owners.h"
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

AddTarget add_target(const EntryRecord& entry, const ExtensionData& info) {
  bool other;
  if (!regular_file(entry.newName, &other)) return ADD_FREE;
  FileChecksum sum = file_checksum(entry.newName, true);
  if (sum.readable && sum.size == entry.newSize && sum.checksum == entry.newChecksum &&
      sha256_equal(sum.digest, info.newDigest))
    return ADD_UP_TO_DATE;
  return ADD_USERS_FILE;
}

bool keep_users_file(const char* name, char* kept) {
  static const char suffix[] = ".parvane-user";
  size_t n = strlen(name);
  // The suffix, and room for "-9" behind it.
  if (n + sizeof suffix - 1 + 2 > NAME_SIZE_MAX - 1) return false;
  for (char number = '1'; number <= '9'; number++) {
    memcpy(kept, name, n);
    memcpy(kept + n, suffix, sizeof suffix);
    if (number > '1') {
      kept[n + sizeof suffix - 1] = '-';
      kept[n + sizeof suffix] = number;
      kept[n + sizeof suffix + 1] = 0;
    }
    if (exists(kept)) {
      if (same_file(name, kept)) return true;
      continue;
    }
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
  bool ok = entry_ownership == nullptr || owners_give_path(name, name, name);
  if (info.flags & EXT_HAS_MODE) ok = DosSetPathModeExact(name, owners_mode_for(name, info.mode)) == NO_ERROR && ok;
  if (info.flags & EXT_HAS_TIME)
    ok = DosSetPathTimeExact(name, info.mtimeSeconds, info.mtimeNanoseconds) == NO_ERROR && ok;
  return ok;
}
