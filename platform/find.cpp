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
// The attribute filter is a may-have filter: regular files always match;
// directories only when FILE_DIRECTORY is asked for. "." and ".." are never
// delivered. Every other kind (fifo, socket, device, and every symbolic
// link, since no service follows one) is a system entry and never matches,
// and so is a file of 4 GiB or more, which the 32-bit services cannot reach
// whole. Nothing is hidden. The directory part of the pattern is walked like
// every path: never through a link.
//
// FindFirst reads the whole directory, keeps the matching entries with their
// stamps in byte order of their names, and FindNext hands them out one per
// call: the order does not depend on the file system, and changes to the
// directory during the enumeration do not disturb it. The entries of a search
// live in the heap, since a directory's size has no bound; the handles made
// for HDIR_CREATE are a fixed table, deeper than any nesting of the engine's
// names (at most 64 levels in a 128-byte name).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/names.h"
#include "platform/internal.h"

using namespace platform_detail;

namespace {

struct Search {
  bool open;             // a handle of the table that FindFirst made and FindClose ends
  HeapBytes entries;     // FILEFINDBUF3 records, the matches in byte order of achName
  size_t count;          // records in entries
  size_t next;           // the entry that the next call delivers
};

constexpr HDIR FIRST_OWN_HANDLE = 2;  // the lowest above HDIR_SYSTEM
constexpr size_t OWN_SEARCHES_MAX = 256;

Search systemSearch;                      // HDIR_SYSTEM, always open
Search ownSearches[OWN_SEARCHES_MAX];     // handles FIRST_OWN_HANDLE on, made for HDIR_CREATE

Search* search_of(HDIR h) {
  if (h == HDIR_SYSTEM) return &systemSearch;
  if (h < FIRST_OWN_HANDLE || h - FIRST_OWN_HANDLE >= OWN_SEARCHES_MAX) return nullptr;
  Search* s = &ownSearches[h - FIRST_OWN_HANDLE];
  return s->open ? s : nullptr;
}

const FILEFINDBUF3* entry_at(const Search& s, size_t i) {
  return reinterpret_cast<const FILEFINDBUF3*>(s.entries.data) + i;
}

// Ends what a search holds; an own handle becomes free.
void search_end(Search& s) {
  s.entries.release();
  s.count = 0;
  s.next = 0;
  s.open = false;
}

int by_name(const void* a, const void* b) {
  return strcmp(static_cast<const FILEFINDBUF3*>(a)->achName, static_cast<const FILEFINDBUF3*>(b)->achName);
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

bool pattern_matches(const char* pattern, const char* name) {
  if (wildcard_match(pattern, name)) return true;
  const size_t n = strlen(pattern);
  if (n < 2 || pattern[n - 2] != '.' || pattern[n - 1] != '*') return false;
  char stem[CCHMAXPATHCOMP];  // a component: shorter than CCHMAXPATHCOMP
  memcpy(stem, pattern, n - 2);
  stem[n - 2] = '\0';
  return wildcard_match(stem, name);
}

// The entry name in directory dirFd as FindFirst delivers it; false when the
// filter or its kind excludes it.
bool make_entry(int dirFd, const char* name, ULONG attribute, FILEFINDBUF3& entry) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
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
  const size_t length = strlen(name);  // at most 255 (NAME_MAX)
  entry.cchName = static_cast<UCHAR>(length);
  memcpy(entry.achName, name, length + 1);
  return true;
}

// The matching entries of the directory dirPart (an engine path, "" for the
// current directory), into found (FILEFINDBUF3 records), with their count.
APIRET read_matches(const char* dirPart, const char* pattern, ULONG attribute, HeapBytes& found,
                    size_t* count) {
  const bool wild = strpbrk(pattern, "*?") != nullptr;
  *count = 0;
  FILEFINDBUF3 entry;
  if (!wild) {
    // One name, as every service finds it: the exact one, else the first
    // that differs only in case.
    char full[CCHMAXPATH];  // check_engine_path bounded the whole
    const size_t dirLength = strlen(dirPart);
    memcpy(full, dirPart, dirLength);
    memcpy(full + dirLength, pattern, strlen(pattern) + 1);
    ResolvedPath path;
    if (const APIRET rc = resolve_path(full, path); rc != NO_ERROR) return rc;
    if (path.exists && make_entry(path.dirFd, path.leaf, attribute, entry)) {
      if (!found.append(&entry, sizeof entry)) return ERROR_NOT_ENOUGH_MEMORY;
      *count = 1;
    }
    return NO_ERROR;
  }
  int dirFd;
  if (const APIRET rc = open_dir_path(dirPart, &dirFd); rc != NO_ERROR) return rc;
  const int readable = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = errno;
  if (dirFd >= 0) close(dirFd);
  if (readable < 0) return error_from_errno(err);
  DIR* d = fdopendir(readable);
  if (d == nullptr) {
    const int openErr = errno;
    close(readable);
    return error_from_errno(openErr);
  }
  APIRET rc = NO_ERROR;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!pattern_matches(pattern, e->d_name) || !make_entry(dirfd(d), e->d_name, attribute, entry)) continue;
    if (!found.append(&entry, sizeof entry)) {
      rc = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    ++*count;
  }
  closedir(d);
  if (rc != NO_ERROR) return rc;
  if (*count > 1) qsort(found.data, *count, sizeof entry, by_name);
  return NO_ERROR;
}

// Hands out the next entry of s into the caller's buffer.
APIRET deliver(Search& s, void* buffer, ULONG size, ULONG* pcFileNames) {
  *pcFileNames = 0;
  if (s.next >= s.count) return ERROR_NO_MORE_FILES;
  const FILEFINDBUF3& entry = *entry_at(s, s.next);
  // The buffer needs room up to the name's NUL, not for the whole record.
  if (size < offsetof(FILEFINDBUF3, achName) + entry.cchName + 1u) return ERROR_BUFFER_OVERFLOW;
  memcpy(buffer, &entry, size < sizeof entry ? size : sizeof entry);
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

  const char* lastSep = strrchr(pszFileSpec, '\\');
  if (const char* slash = strrchr(pszFileSpec, '/'); slash != nullptr && slash > lastSep) lastSep = slash;
  // check_engine_path bounds the whole and its last component.
  const char* pattern = lastSep == nullptr ? pszFileSpec : lastSep + 1;
  char dirPart[CCHMAXPATH];
  const size_t n = lastSep == nullptr ? 0 : static_cast<size_t>(lastSep + 1 - pszFileSpec);
  memcpy(dirPart, pszFileSpec, n);
  dirPart[n] = '\0';
  HeapBytes found;
  size_t count = 0;
  APIRET rc = NO_ERROR;
  if (pattern[0] != '\0') {
    rc = read_matches(dirPart, pattern, ulAttribute, found, &count);
  } else {
    // No name: only whether the directory part can be walked.
    int dirFd;
    rc = open_dir_path(dirPart, &dirFd);
    if (dirFd >= 0) close(dirFd);
  }
  if (rc != NO_ERROR) {
    found.release();
    count = 0;
  }

  Search* s = h == HDIR_SYSTEM ? &systemSearch : nullptr;
  HDIR created = 0;
  if (h == HDIR_CREATE) {
    if (rc == NO_ERROR && count == 0) rc = ERROR_NO_MORE_FILES;  // no handle is left behind
    size_t slot = 0;  // the lowest number free
    while (slot < OWN_SEARCHES_MAX && ownSearches[slot].open) ++slot;
    if (rc == NO_ERROR && slot == OWN_SEARCHES_MAX) rc = ERROR_NO_MORE_SEARCH_HANDLES;
    if (rc != NO_ERROR) {
      found.release();
      return rc;
    }
    created = FIRST_OWN_HANDLE + static_cast<HDIR>(slot);
    s = &ownSearches[slot];
  } else if (s == nullptr) {
    s = search_of(h);
  }
  // The search that ran on this handle ends here, whatever the outcome.
  search_end(*s);
  s->open = true;
  s->entries = found;
  s->count = count;
  if (rc == NO_ERROR) rc = deliver(*s, pfindbuf, cbBuf, pcFileNames);
  if (created != 0) {
    if (rc != NO_ERROR) {
      search_end(*s);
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
  Search* s = search_of(hDir);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  search_end(*s);
  return NO_ERROR;
}
