// Engine paths on a POSIX file system, and the OS/2 result codes of POSIX
// errors.
//
// The engine's file systems compare names without regard to case and its
// packages write names in upper case; the file systems here tell case apart.
// Each component that exists is therefore looked up: the exact name first,
// else the case-insensitive (ASCII) match in its directory, the first in byte
// order when several differ only in case. From the first component that does
// not exist on, the path keeps the case it was given, so that what the
// engine creates gets the name that the package writes.
//
// Both the backslash and the slash separate components, as on the original
// platform. The slash has to: the module path is a POSIX path, and a name
// such as "A/../B" must not slip past the ".." test as one component.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/internal.h"

namespace platform_detail {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(const char* a, const char* b) {
  size_t i = 0;
  for (; a[i] != '\0' && b[i] != '\0'; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return a[i] == '\0' && b[i] == '\0';
}

namespace {

// What the mapping looked up, kept until a service changes a name. An update
// maps the same directories and names many times over (the search, the
// checksum, the temporary file, the rename), and each lookup of a missing
// name reads its whole directory: the cache makes that once per change.
// Every service that creates, renames or removes a name drops it
// (names_changed), so it never speaks for a state the engine itself has
// changed; changes by other programs while an update runs are as racy as
// without it.
//
// The engine directory prefixes (as given) that exist and their POSIX paths
// are kept in an open-addressing table whose strings lie in a pool of its
// own; the table starts afresh when either is full.
constexpr size_t CACHED_DIRS_MAX = 4096;
constexpr size_t DIR_SLOTS = 2 * CACHED_DIRS_MAX;  // at most half in use, so probes stay short
constexpr size_t DIR_POOL_SIZE = 512 * 1024;       // the prefixes and paths of the entries
static_assert((DIR_SLOTS & (DIR_SLOTS - 1)) == 0, "the probe wraps with a mask");
static_assert(2 * CCHMAXPATH <= 0xFFFF, "lengths are 16-bit");

struct DirSlot {
  uint32_t generation;  // in use while it is the table's, so emptying the table is one increment
  uint32_t hash;
  uint32_t offset;      // of the prefix in the pool; its POSIX path follows it
  uint16_t prefixLength;  // never 0 in use: a kept prefix ends in a separator
  uint16_t pathLength;
  bool viaLink;         // a component of the prefix is a symbolic link
};

struct MappingCache {
  DirSlot slots[DIR_SLOTS];
  uint32_t generation;
  size_t dirCount;
  char pool[DIR_POOL_SIZE];
  size_t poolUsed;
  // The names of one directory, as last read: NUL-terminated, one after
  // the other.
  bool listed;
  PosixPath listedDir;
  HeapBytes names;
};
MappingCache cacheState;  // all zero, so it costs the program file nothing
MappingCache& cache() { return cacheState; }

uint32_t prefix_hash(const char* s, size_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
  return h;
}

bool slot_used(const MappingCache& c, const DirSlot& slot) {
  return slot.prefixLength != 0 && slot.generation == c.generation;
}

void dirs_clear(MappingCache& c) {
  if (++c.generation == 0) memset(c.slots, 0, sizeof c.slots);  // the old generations come back
  c.dirCount = 0;
  c.poolUsed = 0;
}

// The POSIX path kept for an engine prefix, or nullptr.
const DirSlot* dirs_find(const MappingCache& c, const char* prefix, size_t n) {
  const uint32_t h = prefix_hash(prefix, n);
  for (size_t i = h & (DIR_SLOTS - 1);; i = (i + 1) & (DIR_SLOTS - 1)) {
    const DirSlot& slot = c.slots[i];
    if (!slot_used(c, slot)) return nullptr;
    if (slot.hash == h && slot.prefixLength == n && memcmp(c.pool + slot.offset, prefix, n) == 0) return &slot;
  }
}

void dirs_add(MappingCache& c, const char* prefix, size_t n, const PosixPath& path) {
  if (dirs_find(c, prefix, n) != nullptr) return;
  if (c.dirCount >= CACHED_DIRS_MAX || DIR_POOL_SIZE - c.poolUsed < n + path.length) dirs_clear(c);
  const uint32_t h = prefix_hash(prefix, n);
  size_t i = h & (DIR_SLOTS - 1);
  while (slot_used(c, c.slots[i])) i = (i + 1) & (DIR_SLOTS - 1);
  c.slots[i] = DirSlot{c.generation, h, static_cast<uint32_t>(c.poolUsed), static_cast<uint16_t>(n),
                       static_cast<uint16_t>(path.length), path.viaLink};
  memcpy(c.pool + c.poolUsed, prefix, n);
  memcpy(c.pool + c.poolUsed + n, path.text, path.length);
  c.poolUsed += n + path.length;
  ++c.dirCount;
}

// Appends n bytes to a mapped path; the mapping never outgrows its room.
void path_append(PosixPath& out, const char* s, size_t n) {
  memcpy(out.text + out.length, s, n);
  out.length += n;
  out.text[out.length] = '\0';
}

}  // namespace

void names_changed() {
  MappingCache& c = cache();
  dirs_clear(c);
  c.listed = false;
  c.names.size = 0;
}

bool find_case_variant(const char* dir, const char* name, char* variant) {
  MappingCache& c = cache();
  if (!c.listed || strcmp(c.listedDir.c_str(), dir) != 0) {
    c.listed = false;
    c.names.size = 0;
    const size_t dirLength = strlen(dir);
    if (dirLength >= sizeof c.listedDir.text) return false;
    DIR* d = opendir(dirLength == 0 ? "." : dir);
    if (d == nullptr) return false;
    bool complete = true;
    while (const dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (!c.names.append(e->d_name, strlen(e->d_name) + 1)) complete = false;
    }
    closedir(d);
    // Out of memory: a listing with names missing would answer wrongly.
    if (!complete) {
      c.names.size = 0;
      return false;
    }
    c.listed = true;
    memcpy(c.listedDir.text, dir, dirLength + 1);
    c.listedDir.length = dirLength;
  }
  const char* best = nullptr;
  for (size_t at = 0; at < c.names.size;) {
    const char* n = reinterpret_cast<const char*>(c.names.data) + at;
    if (equal_ignoring_case(n, name) && (best == nullptr || strcmp(best, n) > 0)) best = n;
    at += strlen(n) + 1;
  }
  if (best == nullptr) return false;
  memcpy(variant, best, strlen(best) + 1);  // as long as name, a component
  return true;
}

APIRET check_engine_path(const char* path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t length = strlen(path);
  if (length >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
  bool first = true;
  for (size_t start = 0; start < length;) {
    size_t end = start;
    while (end < length && !is_separator(path[end])) ++end;
    const size_t n = end - start;
    if (n >= CCHMAXPATHCOMP) return ERROR_FILENAME_EXCED_RANGE;
    if (n == 2 && path[start] == '.' && path[start + 1] == '.') return ERROR_INVALID_NAME;
    if (n > 0) {
      const char c = ascii_lower(path[start]);
      if (first && n >= 2 && c >= 'a' && c <= 'z' && path[start + 1] == ':') return ERROR_INVALID_NAME;
      first = false;
    }
    start = end + 1;
  }
  return NO_ERROR;
}

APIRET map_path(const char* path, PosixPath& out) {
  out = PosixPath{};
  if (const APIRET rc = check_engine_path(path); rc != NO_ERROR) return rc;
  const size_t length = strlen(path);
  if (length > 0 && is_separator(path[0])) path_append(out, "/", 1);
  bool lookup = true;  // false once a component is missing: nothing below it exists
  MappingCache& c = cache();
  // The longest directory prefix looked up before is taken from the cache.
  size_t resume = 0;
  for (size_t end = length; end > 0; --end) {
    if (!is_separator(path[end - 1]) || end == length) continue;
    if (const DirSlot* hit = dirs_find(c, path, end)) {
      out = PosixPath{};
      path_append(out, c.pool + hit->offset + hit->prefixLength, hit->pathLength);
      out.viaLink = hit->viaLink;
      resume = end;
      break;
    }
  }
  for (size_t start = resume; start < length;) {
    size_t end = start;
    while (end < length && !is_separator(path[end])) ++end;
    if (end > start) {
      if (!out.empty() && out.text[out.length - 1] != '/') path_append(out, "/", 1);
      const size_t base = out.length;
      char name[CCHMAXPATHCOMP];  // check_engine_path bounds every component
      memcpy(name, path + start, end - start);
      name[end - start] = '\0';
      path_append(out, name, end - start);
      struct stat st;
      if (lookup && lstat(out.c_str(), &st) != 0) {
        const int err = errno;
        char variant[CCHMAXPATHCOMP];
        bool found = false;
        if (err == ENOENT) {
          out.text[base] = '\0';
          found = find_case_variant(out.c_str(), name, variant);
        }
        // The variant differs from the name in case only, so it takes the
        // name's place byte for byte.
        memcpy(out.text + base, found ? variant : name, end - start);
        out.text[out.length] = '\0';
        if (!found) lookup = false;
        if (found && end < length && lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) out.viaLink = true;
      } else if (lookup && end < length && S_ISLNK(st.st_mode)) {
        // A write below this name would land wherever the link leads.
        out.viaLink = true;
      }
      if (lookup && end < length) dirs_add(c, path, end + 1, out);
    }
    start = end + 1;
  }
  if (length > 0 && is_separator(path[length - 1]) && !out.empty() && out.text[out.length - 1] != '/') {
    path_append(out, "/", 1);
  }
  return NO_ERROR;
}

PosixPath parent_dir(const PosixPath& path) {
  PosixPath dir;
  size_t end = path.length;
  while (end > 1 && path.text[end - 1] == '/') --end;  // "a/b/" names b
  size_t slash = end > 0 ? end - 1 : 0;
  while (slash > 0 && path.text[slash] != '/') --slash;
  if (end == 0 || path.text[slash] != '/') {
    path_append(dir, ".", 1);
  } else if (slash == 0) {
    path_append(dir, "/", 1);
  } else {
    path_append(dir, path.text, slash);
  }
  return dir;
}

APIRET missing_error(const PosixPath& path) {
  struct stat st;
  const PosixPath dir = parent_dir(path);
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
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
  platform_detail::PosixPath mapped;
  if (const APIRET rc = platform_detail::map_path(pszPath, mapped); rc != NO_ERROR) return rc;
  if (out == nullptr || mapped.length >= outSize) return ERROR_FILENAME_EXCED_RANGE;
  memcpy(out, mapped.c_str(), mapped.length + 1);
  return NO_ERROR;
}
