// Owners, groups and extended attributes of the files the engine writes.
//
// Every file the engine writes is a new file that takes its name by a
// rename: it belongs to the user who runs the update and has none of the old
// file's attributes unless they are given to it. They are given to the
// temporary file (or link) while it has no name or only its temporary one,
// so the final name never holds the new content with another owner.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/internal.h"

using namespace platform_detail;

namespace {

// The failures of a change of owner that mean the user may not give it or
// the file system keeps none (a FAT volume, an id outside the user
// namespace): the file keeps the owner it has, and the run goes on.
bool owner_refused(int err) { return err == EPERM || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP; }

// The name of the entry leaf in the directory dirFd for the calls that take
// a path and never follow a link at its end (l*xattr): the directory's
// descriptor under /proc names that directory itself, whatever happens to
// the path that led to it.
void entry_path(int dirFd, const char* leaf, char* out, size_t size) {
  char prefix[48] = "";
  if (dirFd != AT_FDCWD) {
    strcpy(prefix, "/proc/self/fd/");
    size_t n = strlen(prefix);
    char digits[12];
    size_t k = 0;
    unsigned v = static_cast<unsigned>(dirFd);
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0) prefix[n++] = digits[--k];
    prefix[n++] = '/';
    prefix[n] = '\0';
  }
  const size_t p = strlen(prefix), l = strlen(leaf);
  if (p + l + 1 > size) {
    out[0] = '\0';
    return;
  }
  memcpy(out, prefix, p);
  memcpy(out + p, leaf, l + 1);
}

// Attributes that describe the old file rather than any file under its
// name: its privileges (the new version has only those the package gives
// it), its integrity hashes (of the old content), the default ACL (a
// directory's alone), and the access ACL unless asked for.
bool attr_stays_behind(const char* name, bool keepAcl) {
  if (strcmp(name, "security.capability") == 0 || strcmp(name, "security.ima") == 0 ||
      strcmp(name, "security.evm") == 0 || strcmp(name, "system.posix_acl_default") == 0)
    return true;
  return !keepAcl && strcmp(name, "system.posix_acl_access") == 0;
}

// The largest list of names and the largest value the kernel keeps
// (XATTR_LIST_MAX, XATTR_SIZE_MAX).
constexpr size_t ATTR_LIST_MAX = 65536;
constexpr size_t ATTR_VALUE_MAX = 65536;
char attrNames[ATTR_LIST_MAX];
unsigned char attrValue[ATTR_VALUE_MAX];

// Copies the attributes of the entry at path to the open file fd; true
// when one could not be read or set for another reason than the file
// system's lack of them.
bool copy_attrs(const char* path, int fd, bool keepAcl) {
  const ssize_t listed = llistxattr(path, attrNames, sizeof attrNames);
  if (listed < 0) return errno != ENOTSUP && errno != EOPNOTSUPP;
  bool failed = false;
  for (ssize_t at = 0; at < listed;) {
    const char* name = attrNames + at;
    const size_t length = strnlen(name, size_t(listed - at));
    at += ssize_t(length) + 1;
    if (length == 0 || attr_stays_behind(name, keepAcl)) continue;
    const ssize_t n = lgetxattr(path, name, attrValue, sizeof attrValue);
    if (n < 0) {
      // One removed since the list was read is no longer the file's.
      if (errno != ENODATA) failed = true;
      continue;
    }
    if (fsetxattr(fd, name, attrValue, size_t(n), 0) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP)
      failed = true;
  }
  return failed;
}

// The owner and group of the directory dirFd.
bool directory_owner(int dirFd, uid_t* uid, gid_t* gid) {
  struct stat st;
  if ((dirFd == AT_FDCWD ? stat(".", &st) : fstat(dirFd, &st)) != 0) return false;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

}  // namespace

APIRET DosSetFileLike(HFILE hf, const char* pszReplaced, ULONG fl, FILELIKE* pLike) {
  const APIRET entered = service_enter(SVC_SETOWNER, hf, 0);
  // Made unsupported, the service acts as on a file system without owners.
  if (entered != NO_ERROR && entered != ERROR_NOT_SUPPORTED) return entered;
  int fd;
  if (!fd_of(hf, &fd) || pLike == nullptr) return ERROR_INVALID_HANDLE;
  ResolvedPath replaced;
  if (const APIRET rc = resolve_path(pszReplaced, replaced); rc != NO_ERROR) return rc;
  const bool file = replaced.exists && S_ISREG(replaced.st.st_mode);
  uid_t uid;
  gid_t gid;
  if (fl & LIKE_OWNER_GIVEN) {
    uid = static_cast<uid_t>(pLike->uid);
    gid = static_cast<gid_t>(pLike->gid);
  } else if (file) {
    uid = replaced.st.st_uid;
    gid = replaced.st.st_gid;
  } else if (!directory_owner(replaced.dirFd, &uid, &gid)) {
    return error_from_errno(errno);
  }
  pLike->uid = uid;
  pLike->gid = gid;
  pLike->mode = !(fl & LIKE_MODE) ? 0 : file ? replaced.st.st_mode & 07777 : guessed_mode(fd);
  pLike->ownerSet = false;
  pLike->attrsFailed = false;
  if (entered == NO_ERROR) {
    if (fchown(fd, uid, gid) == 0) pLike->ownerSet = true;
    else if (!owner_refused(errno)) return error_from_errno(errno);
  }
  if (file) {
    char path[64 + CCHMAXPATHCOMP];
    entry_path(replaced.dirFd, replaced.leaf, path, sizeof path);
    pLike->attrsFailed = copy_attrs(path, fd, (fl & LIKE_ACL) != 0);
  }
  return NO_ERROR;
}

namespace {

// The start of every service on an entry by name: the service entered (made
// unsupported, it acts as on a file system without owners: *skip) and the
// entry found.
APIRET path_enter(const char* pszPath, ResolvedPath& path, bool* skip) {
  *skip = false;
  const APIRET entered = service_enter(SVC_SETOWNER, 0, 0);
  if (entered == ERROR_NOT_SUPPORTED) *skip = true;
  if (entered != NO_ERROR) return entered == ERROR_NOT_SUPPORTED ? NO_ERROR : entered;
  if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
  return path.leaf[0] == '\0' || !path.exists ? ERROR_FILE_NOT_FOUND : NO_ERROR;
}

// Gives the entry path its owner uid:gid. A change of owner clears the
// set-ID bits of what is not a directory; they come back when the entry had
// them, since it now belongs to the owner meant (the package's, or the one
// it takes over). A link has no mode of its own.
APIRET path_chown(const ResolvedPath& path, uid_t uid, gid_t gid, bool* pfSet) {
  if (path.st.st_uid == uid && path.st.st_gid == gid) {
    *pfSet = true;
    return NO_ERROR;
  }
  if (fchownat(path.dirFd, path.leaf, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    return owner_refused(errno) ? NO_ERROR : error_from_errno(errno);
  *pfSet = true;
  const mode_t bits = path.st.st_mode & 07777;
  if (!S_ISLNK(path.st.st_mode) && (bits & 06000) != 0 &&
      fchmodat(path.dirFd, path.leaf, bits, AT_SYMLINK_NOFOLLOW) != 0)
    return error_from_errno(errno);
  return NO_ERROR;
}

}  // namespace

APIRET DosSetPathOwnerLike(const char* pszPath, const char* pszReplaced, bool* pfSet) {
  *pfSet = false;
  ResolvedPath path;
  bool skip;
  if (const APIRET rc = path_enter(pszPath, path, &skip); rc != NO_ERROR || skip) return rc;
  uid_t uid;
  gid_t gid;
  ResolvedPath replaced;
  if (pszReplaced != nullptr && resolve_path(pszReplaced, replaced) == NO_ERROR && replaced.exists &&
      replaced.leaf[0] != '\0') {
    uid = replaced.st.st_uid;
    gid = replaced.st.st_gid;
  } else if (!directory_owner(path.dirFd, &uid, &gid)) {
    return error_from_errno(errno);
  }
  return path_chown(path, uid, gid, pfSet);
}

APIRET DosSetPathOwner(const char* pszPath, ULONG uid, ULONG gid, bool* pfSet) {
  *pfSet = false;
  ResolvedPath path;
  bool skip;
  if (const APIRET rc = path_enter(pszPath, path, &skip); rc != NO_ERROR || skip) return rc;
  return path_chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid), pfSet);
}

APIRET DosSetFileAttr(HFILE hf, const char* pszName, const void* pValue, ULONG cbValue) {
  if (const APIRET rc = service_enter(SVC_SETOWNER, hf, 0); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  return fsetxattr(fd, pszName, pValue, cbValue, 0) == 0 ? NO_ERROR : error_from_errno(errno);
}

APIRET DosSetPathAttr(const char* pszPath, const char* pszName, const void* pValue, ULONG cbValue) {
  ResolvedPath path;
  bool skip;
  if (const APIRET rc = path_enter(pszPath, path, &skip); rc != NO_ERROR) return rc;
  if (skip) return ERROR_NOT_SUPPORTED;
  char at[64 + CCHMAXPATHCOMP];
  entry_path(path.dirFd, path.leaf, at, sizeof at);
  return lsetxattr(at, pszName, pValue, cbValue, 0) == 0 ? NO_ERROR : error_from_errno(errno);
}

APIRET DosQueryPathExact(const char* pszPath, PATHEXACT* pInfo) {
  ResolvedPath path;
  // An empty name is the current directory itself.
  if (pszPath[0] == '\0') {
    if (fstatat(AT_FDCWD, ".", &path.st, 0) != 0) return error_from_errno(errno);
  } else {
    if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
    if (!path.exists || path.leaf[0] == '\0') return ERROR_FILE_NOT_FOUND;
  }
  const struct stat& st = path.st;
  pInfo->kind = S_ISREG(st.st_mode)   ? PATH_FILE
                : S_ISDIR(st.st_mode) ? PATH_DIRECTORY
                : S_ISLNK(st.st_mode) ? PATH_LINK
                                      : PATH_OTHER;
  pInfo->mode = st.st_mode & 07777;
  pInfo->uid = st.st_uid;
  pInfo->gid = st.st_gid;
  pInfo->mtimeSeconds = st.st_mtim.tv_sec;
  pInfo->mtimeNanoseconds = static_cast<ULONG>(st.st_mtim.tv_nsec);
  pInfo->size = static_cast<uint64_t>(st.st_size);
  pInfo->id = FILEID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return NO_ERROR;
}
