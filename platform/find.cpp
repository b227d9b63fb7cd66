// Directory enumeration: DosFindFirst, DosFindNext, DosFindClose.
//
// A pattern is a directory path, found without regard to case like every
// path, and a last component that may hold '*' (any run of characters) and
// '?' (any one character), matched without regard to ASCII case. As on the
// original platform, a pattern that ends in ".*" also matches the name
// without it, so "*.*" matches every name and "README.*" matches "README".
// A last component without wildcards names one entry, found as a path
// component is: the exact name, else the first case variant in byte order.
//
// The attribute filter is a may-have filter: regular files, and links to
// them, always match; directories only when FILE_DIRECTORY is asked for.
// "." and ".." are never delivered. Every other kind (fifo, socket, device,
// a link to a directory, a dangling link) is a system entry and never
// matches, and so is a file of 4 GiB or more, which the 32-bit services
// cannot reach whole. Nothing is hidden.
//
// FindFirst reads the whole directory, keeps the matching entries with their
// stamps in byte order of their names, and FindNext hands them out one per
// call: the order does not depend on the file system, and changes to the
// directory during the enumeration do not disturb it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "package/names.h"
#include "platform/internal.h"

using namespace platform_detail;

namespace {

struct Search {
  std::vector<FILEFINDBUF3> entries;  // the matches, in byte order of achName
  size_t next = 0;                    // the entry that the next call delivers
};

Search systemSearch;                // HDIR_SYSTEM, always open
std::map<HDIR, Search> ownSearches;  // handles made for HDIR_CREATE

Search* search_of(HDIR h) {
  if (h == HDIR_SYSTEM) return &systemSearch;
  const auto it = ownSearches.find(h);
  return it == ownSearches.end() ? nullptr : &it->second;
}

bool wildcard_match(const char* p, const char* n) {
  const char* star = nullptr;  // the last '*' seen, to backtrack to
  const char* resume = nullptr;
  while (*n != '\0') {
    if (*p == '?' || (*p != '*' && *p != '\0' && name_fold(*p) == name_fold(*n))) {
      ++p;
      ++n;
    } else if (*p == '*') {
      star = p++;
      resume = n;
    } else if (star != nullptr) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

bool pattern_matches(const std::string& pattern, const char* name) {
  if (wildcard_match(pattern.c_str(), name)) return true;
  const size_t n = pattern.size();
  return n >= 2 && pattern.compare(n - 2, 2, ".*") == 0 &&
         wildcard_match(pattern.substr(0, n - 2).c_str(), name);
}

// The entry name in directory dirFd as FindFirst delivers it; false when the
// filter or its kind excludes it.
bool make_entry(int dirFd, const char* name, ULONG attribute, FILEFINDBUF3& entry) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    if (fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  if (S_ISDIR(st.st_mode)) {
    if ((attribute & FILE_DIRECTORY) == 0) return false;
  } else if (!S_ISREG(st.st_mode)) {
    return false;
  }
  FILESTATUS3 status;
  if (status_from_stat(st, status) != NO_ERROR) return false;
  entry = FILEFINDBUF3{};
  entry.fdateCreation = status.fdateCreation;
  entry.ftimeCreation = status.ftimeCreation;
  entry.fdateLastAccess = status.fdateLastAccess;
  entry.ftimeLastAccess = status.ftimeLastAccess;
  entry.fdateLastWrite = status.fdateLastWrite;
  entry.ftimeLastWrite = status.ftimeLastWrite;
  entry.cbFile = status.cbFile;
  entry.cbFileAlloc = status.cbFileAlloc;
  entry.attrFile = status.attrFile;
  const size_t length = std::strlen(name);  // at most 255 (NAME_MAX)
  entry.cchName = static_cast<UCHAR>(length);
  std::memcpy(entry.achName, name, length + 1);
  return true;
}

// The matching entries of directory dir.
APIRET read_matches(const std::string& dir, const std::string& pattern, ULONG attribute,
                    std::vector<FILEFINDBUF3>& found) {
  if (pattern.find_first_of("*?") == std::string::npos) {
    // One name, as the path lookup finds it: the exact one, else the first
    // that differs only in case; the lookup's cache spares reading the
    // directory again for each name looked for in it.
    struct stat st;
    std::string name = pattern;
    if (lstat((dir + "/" + pattern).c_str(), &st) != 0) {
      if (errno != ENOENT) return error_from_errno(errno);
      struct stat dst;
      if (stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return ERROR_PATH_NOT_FOUND;
      // The same directory key the path lookup uses: no trailing slash, ""
      // for the current directory.
      std::string key = dir;
      while (key.size() > 1 && key.back() == '/') key.pop_back();
      name = find_case_variant(key == "." ? std::string() : key, pattern);
    }
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
    FILEFINDBUF3 entry;
    if (!name.empty() && make_entry(dirFd, name.c_str(), attribute, entry)) found.push_back(entry);
    close(dirFd);
    return NO_ERROR;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (pattern_matches(pattern, e->d_name)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  FILEFINDBUF3 entry;
  for (const std::string& name : names) {
    if (make_entry(dirfd(d), name.c_str(), attribute, entry)) found.push_back(entry);
  }
  closedir(d);
  return NO_ERROR;
}

// Hands out the next entry of s into the caller's buffer.
APIRET deliver(Search& s, void* buffer, ULONG size, ULONG* pcFileNames) {
  *pcFileNames = 0;
  if (s.next >= s.entries.size()) return ERROR_NO_MORE_FILES;
  const FILEFINDBUF3& entry = s.entries[s.next];
  // The buffer needs room up to the name's NUL, not for the whole record.
  if (size < offsetof(FILEFINDBUF3, achName) + entry.cchName + 1u) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(buffer, &entry, std::min<size_t>(size, sizeof entry));
  ++s.next;
  *pcFileNames = 1;
  return NO_ERROR;
}

}  // namespace

APIRET DosFindFirst(const char* pszFileSpec, HDIR* phdir, ULONG ulAttribute, void* pfindbuf,
                    ULONG cbBuf, ULONG* pcFileNames, ULONG ulInfoLevel) {
  if (const APIRET rc = service_enter(SVC_FINDFIRST, 0, 0); rc != NO_ERROR) return rc;
  if (pszFileSpec == nullptr || phdir == nullptr || pfindbuf == nullptr || pcFileNames == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *pcFileNames = 0;
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  const HDIR h = *phdir;
  if (h != HDIR_CREATE && search_of(h) == nullptr) return ERROR_INVALID_HANDLE;
  if (const APIRET rc = check_engine_path(pszFileSpec); rc != NO_ERROR) return rc;

  const char* lastSep = std::strrchr(pszFileSpec, '\\');
  if (const char* slash = std::strrchr(pszFileSpec, '/'); slash != nullptr && slash > lastSep) lastSep = slash;
  const std::string dirPart = lastSep == nullptr ? std::string() : std::string(pszFileSpec, lastSep + 1);
  const std::string pattern = lastSep == nullptr ? std::string(pszFileSpec) : std::string(lastSep + 1);
  std::string dir = ".";
  if (!dirPart.empty()) {
    if (const APIRET rc = map_path(dirPart.c_str(), dir); rc != NO_ERROR) return rc;
  }
  std::vector<FILEFINDBUF3> found;
  APIRET rc = NO_ERROR;
  if (!pattern.empty()) rc = read_matches(dir, pattern, ulAttribute, found);

  Search* s = h == HDIR_SYSTEM ? &systemSearch : nullptr;
  HDIR created = 0;
  if (h == HDIR_CREATE) {
    if (rc != NO_ERROR) return rc;
    if (found.empty()) return ERROR_NO_MORE_FILES;  // no handle is left behind
    created = 2;  // the lowest number free, above HDIR_SYSTEM
    while (ownSearches.count(created) != 0) ++created;
    s = &ownSearches[created];
  } else if (s == nullptr) {
    s = search_of(h);
  }
  // The search that ran on this handle ends here, whatever the outcome.
  s->entries = std::move(found);
  s->next = 0;
  if (rc == NO_ERROR) rc = deliver(*s, pfindbuf, cbBuf, pcFileNames);
  if (created != 0) {
    if (rc != NO_ERROR) {
      ownSearches.erase(created);
      return rc;
    }
    *phdir = created;
  }
  return rc;
}

APIRET DosFindNext(HDIR hDir, void* pfindbuf, ULONG cbfindbuf, ULONG* pcFilenames) {
  if (const APIRET rc = service_enter(SVC_FINDNEXT, hDir, 0); rc != NO_ERROR) return rc;
  if (pfindbuf == nullptr || pcFilenames == nullptr) return ERROR_INVALID_PARAMETER;
  Search* s = search_of(hDir);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  return deliver(*s, pfindbuf, cbfindbuf, pcFilenames);
}

APIRET DosFindClose(HDIR hDir) {
  if (hDir == HDIR_SYSTEM) {
    systemSearch = Search{};
    return NO_ERROR;
  }
  return ownSearches.erase(hDir) != 0 ? NO_ERROR : ERROR_INVALID_HANDLE;
}
