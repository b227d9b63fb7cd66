// Engine paths on a POSIX file system, and the OS/2 result codes of POSIX
// errors.
//
// The engine's file systems compare names without regard to case and its
// packages write names in upper case; the file systems here tell case apart.
// Each component that exists is therefore looked up: the exact name first,
// else the case-insensitive (ASCII) match in its directory, the first in byte
// order when several differ only in case (the case folding and the refused
// names are the package's name rules, package/names.h). A package whose
// names are exact is looked up by the exact name alone. A component that does not exist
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

// The listings: the names of the directories searched for a case variant,
// kept while the engine works in them. An update looks up the same missing
// names many times over (the free temporary name, the checksum, the rename),
// and a directory that receives thousands of new files would be read again
// for each of them; so each directory is read once, and the services that
// add, rename or remove a name note the change (listing_added,
// listing_removed) instead of dropping what is known. Changes by other
// programs while an update runs are as racy as without it.
//
// The names of all listed directories lie NUL-terminated in one pool, found
// through one open-addressed index by the hash of the directory and the
// case-folded name, so a lookup costs the same whatever a directory holds.
// Memory is fixed: when the pool, the index or the table of directories is
// full, everything is dropped and read again as needed; a directory with
// more names than the listings hold is never kept, and each lookup in it
// reads it through with nothing stored but the best match so far.
constexpr uint32_t LISTING_NAMES_MAX = 1u << 17;          // names, removed ones included
constexpr uint32_t LISTING_SLOTS = 2 * LISTING_NAMES_MAX;  // at most half in use
constexpr uint32_t LISTING_POOL_SIZE = 4u << 20;           // bytes of names with their NULs
constexpr uint32_t LISTED_DIRS_MAX = 512;                  // directories listed at once
constexpr uint32_t SLOT_REMOVED = 0x80000000u;             // in offset: the name is gone
static_assert((LISTING_SLOTS & (LISTING_SLOTS - 1)) == 0, "the probe wraps with a mask");
static_assert(LISTING_POOL_SIZE < SLOT_REMOVED, "offsets leave the flag bit free");

struct ListingSlot {
  uint32_t generation;  // in use while it equals the listings'
  uint32_t hash;        // of the directory and the case-folded name
  uint32_t offset;      // of the name in the pool, SLOT_REMOVED set once it is gone
  uint32_t dir;         // index of its directory in dirs
};

struct ListedDir {
  dev_t device;
  ino_t inode;
};

struct Listings {
  uint32_t generation;  // dropping all is one increment, not a clearing
  uint32_t count;       // slots in use
  uint32_t poolUsed;
  uint32_t dirCount;
  ListedDir dirs[LISTED_DIRS_MAX];
  bool tooLarge;        // the directory below holds more than the listings can
  ListedDir large;
  ListingSlot slots[LISTING_SLOTS];
  char pool[LISTING_POOL_SIZE];
};
Listings listings;  // all zero, so it costs the program file nothing

uint32_t folded_hash(uint32_t dir, const char* name, size_t n) {
  uint32_t h = 2166136261u ^ dir;  // FNV-1a, seeded with the directory
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(name_fold(name[i]))) * 16777619u;
  return h;
}

// Generation 0 is never the listings' own: the slots start all zero.
bool slot_used(const ListingSlot& slot) {
  return listings.generation != 0 && slot.generation == listings.generation;
}

const char* slot_name(const ListingSlot& slot) { return listings.pool + (slot.offset & ~SLOT_REMOVED); }

void listing_drop() {
  if (++listings.generation == 0) {
    memset(listings.slots, 0, sizeof listings.slots);  // the old generations would come back
    listings.generation = 1;
  }
  listings.count = 0;
  listings.poolUsed = 0;
  listings.dirCount = 0;
}

// The index of the listed directory dirStat describes, or -1.
int listed_dir(dev_t device, ino_t inode) {
  for (uint32_t i = 0; i < listings.dirCount; ++i)
    if (listings.dirs[i].device == device && listings.dirs[i].inode == inode) return static_cast<int>(i);
  return -1;
}

// Adds name to directory dir's listing unless it is there; a name removed
// before comes back in its old slot. False when the listings have no room.
bool listing_insert(uint32_t dir, const char* name) {
  const size_t n = strlen(name);
  const uint32_t h = folded_hash(dir, name, n);
  ListingSlot* revive = nullptr;
  uint32_t i = h & (LISTING_SLOTS - 1);
  for (; slot_used(listings.slots[i]); i = (i + 1) & (LISTING_SLOTS - 1)) {
    ListingSlot& slot = listings.slots[i];
    if (slot.hash != h || slot.dir != dir || strcmp(slot_name(slot), name) != 0) continue;
    if ((slot.offset & SLOT_REMOVED) == 0) return true;
    revive = &slot;
  }
  if (revive != nullptr) {
    revive->offset &= ~SLOT_REMOVED;
    return true;
  }
  if (listings.count >= LISTING_NAMES_MAX || LISTING_POOL_SIZE - listings.poolUsed < n + 1) return false;
  listings.slots[i] = ListingSlot{listings.generation, h, listings.poolUsed, dir};
  memcpy(listings.pool + listings.poolUsed, name, n + 1);
  listings.poolUsed += static_cast<uint32_t>(n + 1);
  ++listings.count;
  return true;
}

// Reads directory dirFd into the listings, as the last directory; false
// when it cannot be read.
bool listing_read_into(int dirFd, const struct stat& dirStat, bool* full) {
  *full = false;
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  if (listings.generation == 0) listing_drop();
  const uint32_t dir = listings.dirCount++;
  listings.dirs[dir] = ListedDir{dirStat.st_dev, dirStat.st_ino};
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!listing_insert(dir, e->d_name)) {
      *full = true;
      break;
    }
  }
  closedir(d);
  return !*full;
}

// The index of directory dirFd in the listings, read in when it is not
// there; -1 when it cannot be read or is too large to keep.
int listing_of_dir(int dirFd, const struct stat& dirStat) {
  const int known = listed_dir(dirStat.st_dev, dirStat.st_ino);
  if (known >= 0) return known;
  if (listings.tooLarge && listings.large.device == dirStat.st_dev && listings.large.inode == dirStat.st_ino)
    return -1;
  if (listings.dirCount == LISTED_DIRS_MAX) listing_drop();
  bool full;
  if (listing_read_into(dirFd, dirStat, &full)) return static_cast<int>(listings.dirCount - 1);
  listing_drop();
  if (!full) return -1;
  // The other directories took the room: alone, it may fit.
  if (listing_read_into(dirFd, dirStat, &full)) return 0;
  listing_drop();
  if (full) {
    listings.tooLarge = true;
    listings.large = ListedDir{dirStat.st_dev, dirStat.st_ino};
  }
  return -1;
}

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
// none): from its listing; in a directory too large to keep, by reading it
// through.
void find_case_variant(int dirFd, const struct stat& dirStat, const char* given, size_t n, char* best) {
  best[0] = '\0';
  const int dir = listing_of_dir(dirFd, dirStat);
  if (dir >= 0) {
    const uint32_t h = folded_hash(static_cast<uint32_t>(dir), given, n);
    for (uint32_t i = h & (LISTING_SLOTS - 1); slot_used(listings.slots[i]); i = (i + 1) & (LISTING_SLOTS - 1)) {
      const ListingSlot& slot = listings.slots[i];
      if (slot.hash == h && slot.dir == static_cast<uint32_t>(dir) && (slot.offset & SLOT_REMOVED) == 0)
        consider(slot_name(slot), given, n, best);
    }
    return;
  }
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* e = readdir(d)) consider(e->d_name, given, n, best);
  closedir(d);
}

bool dir_identity(int dirFd, struct stat* st);

// Looks up the component given[0, n) in dirFd: the exact name, else its
// first case variant. found receives the name on disk, or the name as given
// when there is none; *st the entry itself (not what a link points to).
// Returns 0 when found, else the errno of the exact lookup.
int lookup(int dirFd, const char* given, size_t n, char* found, struct stat* st) {
  memcpy(found, given, n);
  found[n] = '\0';
  if (fstatat(dirFd, found, st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int err = errno;
  // Under the exact rule the name on disk is the name as given or none.
  if (err != ENOENT || name_rule() == NAMES_EXACT) return err;
  struct stat dirStat;
  if (!dir_identity(dirFd, &dirStat)) return err;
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

// The directories walked last: a relative engine prefix (as given, ending in
// a separator) and a descriptor of the directory it led to. An update names
// the same directories over and over (the search, the checksum, the
// temporary file, the rename, the flush of the directory), and each walk
// opens every directory on the way; a kept one costs one dup instead. Each
// was reached one directory at a time without following a link, so using
// it again reaches nothing a walk could not. The engine's own changes that
// could give a prefix another directory (a directory renamed, removed or
// created: a created one may be the exact-case name that a case variant
// stood in for) drop them all; changes by other programs while an update
// runs are as racy as without them.
constexpr size_t KEPT_DIRS = 64;
struct KeptDir {
  int fd;         // -1: free
  int borrows;    // ResolvedPaths that use fd now; it is closed only when none do
  bool stale;     // dropped while borrowed: closed at the last release
  bool identified;  // device and inode hold fd's
  dev_t device;
  ino_t inode;
  size_t length;  // of the prefix
  char prefix[CCHMAXPATH];
};
KeptDir keptDirs[KEPT_DIRS];
size_t keptNext;  // the next to replace, round robin
bool keptReady;   // the table has been set to "all free"
// What the directories of the table and the current directory are (device
// and inode), once asked: the listings know directories by them, and an
// update asks for the same few directories with every name it looks up or
// changes. Forgotten with the table.
bool cwdKnown;
dev_t cwdDevice;
ino_t cwdInode;

void kept_close(KeptDir& k) {
  if (k.fd >= 0) close(k.fd);
  k.fd = -1;
  k.stale = false;
  k.identified = false;
}

void kept_dirs_forget() {
  for (KeptDir& k : keptDirs) {
    if (!keptReady) {
      k.fd = -1;
      k.borrows = 0;
      k.stale = false;
      k.identified = false;
    } else if (k.borrows > 0) {
      k.stale = true;
    } else {
      kept_close(k);
    }
  }
  keptReady = true;
  cwdKnown = false;
}

KeptDir* kept_find(const char* path, size_t n) {
  if (!keptReady) return nullptr;
  for (KeptDir& k : keptDirs)
    if (k.fd >= 0 && !k.stale && k.length == n && memcmp(k.prefix, path, n) == 0) return &k;
  return nullptr;
}

// Keeps fd, which the table then owns, for the prefix; nullptr (fd left to
// the caller) when there is no room.
KeptDir* kept_add(const char* path, size_t n, int fd) {
  if (!keptReady) kept_dirs_forget();
  if (n >= CCHMAXPATH) return nullptr;
  for (size_t tries = 0; tries < KEPT_DIRS; ++tries) {
    KeptDir& k = keptDirs[keptNext];
    keptNext = (keptNext + 1) % KEPT_DIRS;
    if (k.borrows > 0) continue;
    kept_close(k);
    k.fd = fd;
    k.identified = false;
    k.length = n;
    memcpy(k.prefix, path, n);
    return &k;
  }
  return nullptr;
}

// The device and inode of directory dirFd into st (those fields only): of
// the current directory or a directory the table holds from what is known,
// else by asking the file system. False when it cannot be asked.
bool dir_identity(int dirFd, struct stat* st) {
  if (dirFd == AT_FDCWD && cwdKnown) {
    st->st_dev = cwdDevice;
    st->st_ino = cwdInode;
    return true;
  }
  KeptDir* kept = nullptr;
  if (dirFd >= 0 && keptReady)
    for (KeptDir& k : keptDirs)
      if (k.fd == dirFd) kept = &k;
  if (kept != nullptr && kept->identified) {
    st->st_dev = kept->device;
    st->st_ino = kept->inode;
    return true;
  }
  if (fstatat(dirFd, ".", st, 0) != 0) return false;
  if (dirFd == AT_FDCWD) {
    cwdKnown = true;
    cwdDevice = st->st_dev;
    cwdInode = st->st_ino;
  } else if (kept != nullptr) {
    kept->identified = true;
    kept->device = st->st_dev;
    kept->inode = st->st_ino;
  }
  return true;
}

// The index of directory dirFd among the listed ones, or -1.
int listed_index(int dirFd) {
  if (listings.dirCount == 0) return -1;
  struct stat st;
  if (!dir_identity(dirFd, &st)) return -1;
  return listed_dir(st.st_dev, st.st_ino);
}

}  // namespace

void kept_release(int index) {
  KeptDir& k = keptDirs[index];
  if (--k.borrows == 0 && k.stale) kept_close(k);
}

namespace {

// Walks the directories of path[0, length) from the current directory, or
// from the root when path begins with a separator; *fd is the last one
// (AT_FDCWD when there is none). On failure nothing stays open. A relative
// walk starts from the longest prefix kept and keeps where it ends. With
// keptIndex, a directory the table holds is lent rather than copied: *fd
// belongs to the table, and *keptIndex says which entry to release
// (-1: *fd is the caller's).
APIRET walk_dirs(const char* path, size_t length, int* fd, int* keptIndex = nullptr) {
  const bool absolute = length > 0 && name_separator(path[0]);
  *fd = AT_FDCWD;
  if (keptIndex != nullptr) *keptIndex = -1;
  size_t from = 0;
  if (absolute) {
    *fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) return error_from_errno(errno);
  } else if (length > 0) {
    for (size_t end = length; end > 0; --end) {
      if (!name_separator(path[end - 1]) && end != length) continue;
      KeptDir* k = kept_find(path, end);
      if (k == nullptr) continue;
      if (end == length && keptIndex != nullptr) {
        k->borrows++;
        *fd = k->fd;
        *keptIndex = static_cast<int>(k - keptDirs);
        return NO_ERROR;
      }
      const int copy = fcntl(k->fd, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) break;
      *fd = copy;
      from = end;
      break;
    }
  }
  for (size_t start = from; start < length;) {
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
  if (absolute || from == length || *fd < 0) return NO_ERROR;
  if (keptIndex != nullptr) {
    // The table takes the walked descriptor and lends it.
    if (KeptDir* k = kept_add(path, length, *fd)) {
      k->borrows++;
      *keptIndex = static_cast<int>(k - keptDirs);
    }
  } else {
    const int copy = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0 && kept_add(path, length, copy) == nullptr) close(copy);
  }
  return NO_ERROR;
}

}  // namespace

void names_changed() {
  listing_drop();
  listings.tooLarge = false;
  kept_dirs_forget();
}

void directories_changed() { kept_dirs_forget(); }

}  // namespace platform_detail

void platform_forget_directories() { platform_detail::kept_dirs_forget(); }

namespace platform_detail {

void listing_added(int dirFd, const char* name) {
  const int dir = listed_index(dirFd);
  if (dir >= 0 && !listing_insert(static_cast<uint32_t>(dir), name)) listing_drop();
}

void listing_removed(int dirFd, const char* name) {
  const int dir = listed_index(dirFd);
  if (dir < 0) return;
  const uint32_t h = folded_hash(static_cast<uint32_t>(dir), name, strlen(name));
  for (uint32_t i = h & (LISTING_SLOTS - 1); slot_used(listings.slots[i]); i = (i + 1) & (LISTING_SLOTS - 1)) {
    ListingSlot& slot = listings.slots[i];
    if (slot.hash == h && slot.dir == static_cast<uint32_t>(dir) && strcmp(slot_name(slot), name) == 0)
      slot.offset |= SLOT_REMOVED;
  }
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

ResolvedPath::~ResolvedPath() { release(); }

void ResolvedPath::release() {
  if (keptIndex >= 0) kept_release(keptIndex);
  else if (dirFd >= 0) close(dirFd);
  keptIndex = -1;
  dirFd = AT_FDCWD;
}

APIRET resolve_path(const char* path, ResolvedPath& out, bool lookUpLeaf) {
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
  out.release();
  if (const APIRET rc = walk_dirs(path, leafStart, &out.dirFd, &out.keptIndex); rc != NO_ERROR) return rc;
  const size_t n = length - leafStart;
  out.exists = false;
  if (n == 0 || !lookUpLeaf) {
    memcpy(out.leaf, path + leafStart, n);
    out.leaf[n] = '\0';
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
  // A missing or taken name is an answer the engine asks for, not why
  // work failed.
  if (err != 0 && err != ENOENT && err != EEXIST) keep_reason(err);
  return console_error(err, ioFault);
}

APIRET console_error(int err, APIRET ioFault) {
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

APIRET platform_walk_dirs(const char* pszPath) {
  platform_detail::ResolvedPath path;
  return platform_detail::resolve_path(pszPath, path, false);
}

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
