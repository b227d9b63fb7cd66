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
// such as "A/../B" must not slip past the ".." test as one component. The
// separators, the case folding and the refused names are the package's
// name rules (package/names.h).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/names.h"
#include "platform/internal.h"

namespace platform_detail {

// What the mapping looked up, kept until a service changes a name. An update
// maps the same directories and names many times over (the search, the
// checksum, the temporary file, the rename), and each lookup of a missing
// name reads its whole directory: the cache makes that once per change.
// Every service that creates, renames or removes a name drops it
// (names_changed), so it never speaks for a state the engine itself has
// changed; changes by other programs while an update runs are as racy as
// without it.
struct MappingCache {
  // Engine directory prefixes (as given) that exist, and their POSIX paths.
  std::unordered_map<std::string, std::string> dirs;
  // The names of one directory, as last read.
  bool listed = false;
  std::string listedDir;
  std::vector<std::string> names;
};
MappingCache& cache() {
  static MappingCache c;
  return c;
}
constexpr size_t CACHED_DIRS_MAX = 4096;

void names_changed() {
  MappingCache& c = cache();
  c.dirs.clear();
  c.listed = false;
  c.names.clear();
}

std::string find_case_variant(const std::string& dir, const std::string& name) {
  MappingCache& c = cache();
  if (!c.listed || c.listedDir != dir) {
    c.listed = false;
    c.names.clear();
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return {};
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      c.names.push_back(e->d_name);
    }
    closedir(d);
    c.listed = true;
    c.listedDir = dir;
  }
  std::string best;
  for (const std::string& n : c.names)
    if (names_equal(n.c_str(), name.c_str()) && (best.empty() || best.compare(n) > 0)) best = n;
  return best;
}

APIRET check_engine_path(const char* path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  // The package's name rule, with a path from the root allowed: the
  // services take the module path and the builder's absolute paths.
  if (!name_inside_installation(path, true)) return ERROR_INVALID_NAME;
  const size_t length = std::strlen(path);
  if (length >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
  for (size_t start = 0; start < length;) {
    size_t end = start;
    while (end < length && !name_separator(path[end])) ++end;
    if (end - start >= CCHMAXPATHCOMP) return ERROR_FILENAME_EXCED_RANGE;
    start = end + 1;
  }
  return NO_ERROR;
}

APIRET map_path(const char* path, std::string& out) {
  out.clear();
  if (const APIRET rc = check_engine_path(path); rc != NO_ERROR) return rc;
  const size_t length = std::strlen(path);
  if (length > 0 && name_separator(path[0])) out.push_back('/');
  bool lookup = true;  // false once a component is missing: nothing below it exists
  MappingCache& c = cache();
  // The longest directory prefix looked up before is taken from the cache.
  size_t resume = 0;
  for (size_t end = length; end > 0; --end) {
    if (!name_separator(path[end - 1]) || end == length) continue;
    auto hit = c.dirs.find(std::string(path, end));
    if (hit != c.dirs.end()) {
      out = hit->second;
      resume = end;
      break;
    }
  }
  for (size_t start = resume; start < length;) {
    size_t end = start;
    while (end < length && !name_separator(path[end])) ++end;
    if (end > start) {
      if (!out.empty() && out.back() != '/') out += '/';
      const size_t base = out.size();
      const std::string name(path + start, end - start);
      out += name;
      struct stat st;
      if (lookup && lstat(out.c_str(), &st) != 0) {
        const int err = errno;
        std::string variant;
        if (err == ENOENT) variant = find_case_variant(out.substr(0, base), name);
        if (variant.empty()) {
          lookup = false;
        } else {
          out.replace(base, std::string::npos, variant);
        }
      }
      if (lookup && end < length) {
        if (c.dirs.size() >= CACHED_DIRS_MAX) c.dirs.clear();
        c.dirs.emplace(std::string(path, end + 1), out);
      }
    }
    start = end + 1;
  }
  if (length > 0 && name_separator(path[length - 1]) && !out.empty() && out.back() != '/') out += '/';
  return NO_ERROR;
}

std::string parent_dir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names b
  const size_t slash = path.rfind('/', end - (end > 0 ? 1 : 0));
  if (slash == std::string::npos || end == 0) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

APIRET missing_error(const std::string& path) {
  struct stat st;
  const std::string dir = parent_dir(path);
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
  std::string mapped;
  if (const APIRET rc = platform_detail::map_path(pszPath, mapped); rc != NO_ERROR) return rc;
  if (out == nullptr || mapped.size() >= outSize) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(out, mapped.c_str(), mapped.size() + 1);
  return NO_ERROR;
}
