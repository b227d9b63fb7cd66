// Engine paths on a POSIX file system, and the OS/2 result codes of POSIX
// errors.
//
// The engine's file systems compare names without regard to case and its
// packages write names in upper case; the file systems here tell case apart.
// Each component that exists is therefore looked up: the exact name first,
// else the case-insensitive (ASCII) match in its directory, the first in byte
// order when several differ only in case (the case folding and the refused
// names are the package's name rules, package/names.h). A component that does not exist
// keeps the case it was given, so that what the engine creates gets the name
// that the package writes.
//
// A path relative to the current directory (every name of a package) is
// walked one directory at a time with openat and O_NOFOLLOW, and the services
// act on its last component through the descriptor of the directory that
// holds it (unlinkat, renameat, mkdirat, ...). A symbolic link is never
// followed: a link among the directories refuses the whole path with
// ERROR_INVALID_NAME, and a link as the last component is acted on as the
// link itself. So whatever links the tree holds, nothing outside the
// directory the engine runs in is reached by a name, and nothing can swap a
// link in between a check and its use. A path from the file system root is
// the engine's own file (the module path); it is walked as POSIX does.
//
// Both the backslash and the slash separate components, as on the original
// platform. The slash has to: the module path is a POSIX path, and a name
// such as "A/../B" must not slip past the ".." test as one component.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/names.h"
#include "platform/internal.h"

namespace platform_detail {
namespace {

// The names of the directory last listed for a case-variant lookup, NUL
// after each, kept until a service changes a name. An update looks up the
// same missing names many times over (the free temporary name, the checksum,
// the rename) and each such lookup reads its whole directory: the listing
// makes that once per change. Changes by other programs while an update runs
// are as racy as without it. The names live in the heap, since a directory's
// size has no bound.
struct ListingCache {
  bool valid;
  dev_t device;
  ino_t inode;
  HeapBytes names;
};
ListingCache listing;  // all zero, so it costs the program file nothing

// Whether name equals the n bytes at given without regard to ASCII case.
bool equal_ignoring_case_n(const char* name, const char* given, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (name[i] == '\0' || name_fold(name[i]) != name_fold(given[i])) return false;
  return name[n] == '\0';
}

// Keeps candidate in best when it matches and comes first in byte order.
void consider(const char* candidate, const char* given, size_t n, char* best) {
  if (equal_ignoring_case_n(candidate, given, n) && (best[0] == '\0' || strcmp(candidate, best) < 0))
    strcpy(best, candidate);
}

// The case variant of given[0, n) in directory dirFd into best ("" for
// none): from the listing when it holds this directory, else by reading it.
void find_case_variant(int dirFd, const struct stat& dirStat, const char* given, size_t n, char* best) {
  best[0] = '\0';
  if (!listing.valid || listing.device != dirStat.st_dev || listing.inode != dirStat.st_ino) {
    listing.valid = false;
    listing.names.size = 0;
    const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      return;
    }
    bool complete = true;
    while (const dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (!listing.names.append(e->d_name, strlen(e->d_name) + 1)) complete = false;
    }
    closedir(d);
    // Out of memory: a listing with names missing would answer wrongly.
    if (!complete) {
      listing.names.size = 0;
      return;
    }
    listing.valid = true;
    listing.device = dirStat.st_dev;
    listing.inode = dirStat.st_ino;
  }
  for (size_t at = 0; at < listing.names.size;) {
    const char* name = reinterpret_cast<const char*>(listing.names.data) + at;
    consider(name, given, n, best);
    at += strlen(name) + 1;
  }
}

// Looks up the component given[0, n) in dirFd: the exact name, else its
// first case variant. found receives the name on disk, or the name as given
// when there is none; *st the entry itself (not what a link points to).
// Returns 0 when found, else the errno of the exact lookup.
int lookup(int dirFd, const char* given, size_t n, char* found, struct stat* st) {
  memcpy(found, given, n);
  found[n] = '\0';
  if (fstatat(dirFd, found, st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int err = errno;
  if (err != ENOENT) return err;
  struct stat dirStat;
  if (fstatat(dirFd, ".", &dirStat, 0) != 0) return err;
  char variant[CCHMAXPATHCOMP];
  find_case_variant(dirFd, dirStat, given, n, variant);
  if (variant[0] == '\0' || fstatat(dirFd, variant, st, AT_SYMLINK_NOFOLLOW) != 0) return err;
  strcpy(found, variant);
  return 0;
}

// Steps from directory *fd into its component given[0, n), which must be a
// directory; *fd is replaced (and the old descriptor closed unless it is
// AT_FDCWD). Relative paths never pass through a link.
APIRET step_into(int* fd, const char* given, size_t n, bool absolute) {
  char found[CCHMAXPATHCOMP];
  struct stat st;
  const int err = lookup(*fd, given, n, found, &st);
  if (err != 0) return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(err);
  if (!absolute && S_ISLNK(st.st_mode)) return ERROR_INVALID_NAME;
  const int next = openat(*fd, found, O_PATH | O_DIRECTORY | O_CLOEXEC | (absolute ? 0 : O_NOFOLLOW));
  if (next < 0) {
    const int openErr = errno;
    // The entry may have become a link since the lookup.
    if (!absolute && fstatat(*fd, found, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return ERROR_INVALID_NAME;
    return openErr == ENOENT || openErr == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(openErr);
  }
  if (*fd >= 0) close(*fd);
  *fd = next;
  return NO_ERROR;
}

// Walks the directories of path[0, length) from the current directory, or
// from the root when path begins with a separator; *fd is the last one
// (AT_FDCWD when there is none). On failure nothing stays open.
APIRET walk_dirs_uncached(const char* path, size_t length, int* fd) {
  const bool absolute = length > 0 && name_separator(path[0]);
  *fd = AT_FDCWD;
  if (absolute) {
    *fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) return error_from_errno(errno);
  }
  for (size_t start = 0; start < length;) {
    size_t end = start;
    while (end < length && !name_separator(path[end])) ++end;
    if (end > start) {
      if (const APIRET rc = step_into(fd, path + start, end - start, absolute); rc != NO_ERROR) {
        if (*fd >= 0) close(*fd);
        *fd = AT_FDCWD;
        return rc;
      }
    }
    start = end + 1;
  }
  return NO_ERROR;
}

// The directories of the path walked last, kept until a service changes a
// name, as the listing is: an update resolves the same directories many
// times over between two changes (the search, the checksum, the free
// temporary name, the name checks), and a walk costs an open, a stat and a
// close for every directory on the way. A walk of that same prefix then
// costs a copy of the descriptor.
struct DirCache {
  bool valid;
  int fd;  // owned; AT_FDCWD stands for itself
  dev_t cwdDevice;  // the current directory that a relative prefix starts from
  ino_t cwdInode;
  size_t length;
  char prefix[CCHMAXPATH];
};
DirCache lastDirs;

void dir_cache_drop() {
  if (lastDirs.valid && lastDirs.fd >= 0) close(lastDirs.fd);
  lastDirs.valid = false;
}

// The caller's own descriptor of the directory that fd names.
int dir_copy(int fd) { return fd < 0 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 0); }

APIRET walk_dirs(const char* path, size_t length, int* fd) {
  // Nothing to walk: the current directory, or the root.
  if (length == 0) return walk_dirs_uncached(path, length, fd);
  struct stat cwd;
  const bool known = fstatat(AT_FDCWD, ".", &cwd, 0) == 0;
  if (known && lastDirs.valid && lastDirs.length == length && memcmp(lastDirs.prefix, path, length) == 0 &&
      lastDirs.cwdDevice == cwd.st_dev && lastDirs.cwdInode == cwd.st_ino) {
    *fd = dir_copy(lastDirs.fd);
    if (*fd != -1) return NO_ERROR;
    *fd = AT_FDCWD;
  }
  if (const APIRET rc = walk_dirs_uncached(path, length, fd); rc != NO_ERROR) return rc;
  if (known && length < sizeof lastDirs.prefix) {
    const int kept = dir_copy(*fd);
    if (kept != -1) {
      dir_cache_drop();
      lastDirs = DirCache{true, kept, cwd.st_dev, cwd.st_ino, length, {}};
      memcpy(lastDirs.prefix, path, length);
    }
  }
  return NO_ERROR;
}

}  // namespace

void names_changed() {
  listing.valid = false;
  listing.names.size = 0;
  dir_cache_drop();
}

APIRET check_engine_path(const char* path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  // The package's name rule, with a path from the root allowed: the
  // services take the module path and the builder's absolute paths.
  if (!name_inside_installation(path, true)) return ERROR_INVALID_NAME;
  const size_t length = strlen(path);
  if (length >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
  for (size_t start = 0; start < length;) {
    size_t end = start;
    while (end < length && !name_separator(path[end])) ++end;
    if (end - start >= CCHMAXPATHCOMP) return ERROR_FILENAME_EXCED_RANGE;
    start = end + 1;
  }
  return NO_ERROR;
}

ResolvedPath::~ResolvedPath() {
  if (dirFd >= 0) close(dirFd);
}

APIRET resolve_path(const char* path, ResolvedPath& out) {
  if (const APIRET rc = check_engine_path(path); rc != NO_ERROR) return rc;
  size_t length = strlen(path);
  out.absolute = length > 0 && name_separator(path[0]);
  // A trailing separator names a directory: "A\\B\\" acts on B in A.
  out.dirOnly = false;
  while (length > 0 && name_separator(path[length - 1])) {
    --length;
    out.dirOnly = true;
  }
  size_t leafStart = length;
  while (leafStart > 0 && !name_separator(path[leafStart - 1])) --leafStart;
  if (out.dirFd >= 0) close(out.dirFd);
  if (const APIRET rc = walk_dirs(path, leafStart, &out.dirFd); rc != NO_ERROR) return rc;
  const size_t n = length - leafStart;
  out.exists = false;
  if (n == 0) {
    out.leaf[0] = '\0';
    return NO_ERROR;
  }
  const int err = lookup(out.dirFd, path + leafStart, n, out.leaf, &out.st);
  if (err == 0) {
    out.exists = true;
    if (out.dirOnly && !S_ISDIR(out.st.st_mode)) return ERROR_PATH_NOT_FOUND;
  } else if (err != ENOENT) {
    return error_from_errno(err);
  }
  return NO_ERROR;
}

APIRET open_dir_path(const char* path, int* fd) {
  *fd = AT_FDCWD;
  if (const APIRET rc = check_engine_path(path); rc != NO_ERROR) return rc;
  return walk_dirs(path, strlen(path), fd);
}

APIRET error_from_errno(int err, APIRET ioFault) {
  switch (err) {
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
    case EROFS:
    case ETXTBSY:
    case ENXIO: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ESPIPE: return ERROR_SEEK_ON_DEVICE;
    case EIO: return ioFault;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace platform_detail

APIRET platform_map_path(const char* pszPath, char* out, size_t outSize) {
  using namespace platform_detail;
  if (const APIRET rc = check_engine_path(pszPath); rc != NO_ERROR) return rc;
  if (out == nullptr || outSize == 0) return ERROR_FILENAME_EXCED_RANGE;
  const size_t length = strlen(pszPath);
  const bool absolute = length > 0 && name_separator(pszPath[0]);
  size_t used = 0;
  auto append = [&](const char* s, size_t n) {
    if (used + n >= outSize) return false;
    memcpy(out + used, s, n);
    used += n;
    return true;
  };
  if (absolute && !append("/", 1)) return ERROR_FILENAME_EXCED_RANGE;
  int fd = AT_FDCWD;
  if (absolute && (fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) return error_from_errno(errno);
  // Components are looked up while they exist; from the first missing one
  // on, the path keeps the case it was given.
  bool lookup_on = true;
  APIRET rc = NO_ERROR;
  for (size_t start = 0; start < length && rc == NO_ERROR;) {
    size_t end = start;
    while (end < length && !name_separator(pszPath[end])) ++end;
    const size_t n = end - start;
    if (n > 0) {
      if (used > 0 && out[used - 1] != '/' && !append("/", 1)) rc = ERROR_FILENAME_EXCED_RANGE;
      char found[CCHMAXPATHCOMP];
      struct stat st;
      if (lookup_on && lookup(fd, pszPath + start, n, found, &st) != 0) lookup_on = false;
      if (!lookup_on) {
        memcpy(found, pszPath + start, n);
        found[n] = '\0';
      }
      if (rc == NO_ERROR && !append(found, strlen(found))) rc = ERROR_FILENAME_EXCED_RANGE;
      if (rc == NO_ERROR && lookup_on && end < length) {
        if (!absolute && S_ISLNK(st.st_mode)) {
          rc = ERROR_INVALID_NAME;
        } else if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
          const APIRET stepped = step_into(&fd, pszPath + start, n, absolute);
          if (stepped != NO_ERROR) lookup_on = false;
        } else {
          lookup_on = false;
        }
      }
    }
    start = end + 1;
  }
  if (fd >= 0) close(fd);
  if (rc != NO_ERROR) return rc;
  if (length > 0 && name_separator(pszPath[length - 1]) && used > 0 && out[used - 1] != '/' &&
      !append("/", 1))
    return ERROR_FILENAME_EXCED_RANGE;
  out[used] = '\0';
  return NO_ERROR;
}
