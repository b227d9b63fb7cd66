// Directory enumeration: DosFindFirst, DosFindNext, DosFindClose.
//
// A pattern is a directory path, found without regard to case like every
// path, and a last component that may hold '*' (any run of characters) and
// '?' (any one character), matched without regard to ASCII case (byte for
// byte under the exact rule of package/names.h). As on the
// original platform, a pattern that ends in ".*" also matches the name
// without it, so "*.*" matches every name and "README.*" matches "README".
// A last component without wildcards names one entry, found as a path
// component is: the exact name, else (unless names are exact) the first
// case variant in byte order.
//
// The attribute filter is a may-have filter: regular files always match;
// directories only when FILE_DIRECTORY is asked for. "." and ".." are never
// delivered. Every other kind (fifo, socket, device, and every symbolic
// link, since no service follows one) is a system entry and never matches.
// Files of any size match, with their 64-bit sizes. Nothing is hidden. The directory part of the pattern is walked like
// every path: never through a link.
//
// Entries come in byte order of their names, so the order does not depend
// on the file system. A search keeps a window of the next names in that
// order (at most SEARCH_WINDOW of them, found in one reading of the
// directory) and reads the directory again for the next window when it is
// used up: its memory is fixed whatever the directory holds, and each entry
// is examined (its kind and stamps) when it is delivered. A name that
// appears or vanishes during the enumeration may thus show or not, as with
// readdir; the engine changes no name while it enumerates. The handles made
// for HDIR_CREATE are a fixed table, deeper than any nesting of the engine's
// names (at most 64 levels in a 128-byte name).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "package/names.h"
#include "platform/internal.h"

using namespace platform_detail;

namespace {

// The names of one window: slots of a component's room each, and the order
// in which they go out.
constexpr size_t SEARCH_WINDOW = 4096;

struct Window {
  char names[SEARCH_WINDOW][CCHMAXPATHCOMP];
  uint32_t order[SEARCH_WINDOW];  // slots, a max-heap by name while it fills, then ascending
};

struct Search {
  bool open;             // a handle of the table that FindFirst made and FindClose ends
  int dirFd;             // the directory, readable; -1 for a search of one name or none
  ULONG attribute;
  char pattern[CCHMAXPATHCOMP];
  Window* window;        // the names to deliver, from the heap while the search is open
  size_t count;          // names in the window
  size_t next;           // the one the next call delivers
  bool more;             // names after the window remain: read the directory again
  char last[CCHMAXPATHCOMP];  // the last name a window held ("" before the first)
  bool single;           // a search of one name: entry is it
  FILEFINDBUF3 entry;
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

// Windows that searches gave back, for the next ones: a search of the
// target runs depth first, a window per level, so as many windows exist as
// the deepest nesting needed, each made once.
Window* freeWindows[OWN_SEARCHES_MAX + 1];
size_t freeWindowCount;

Window* window_take() {
  if (freeWindowCount > 0) return freeWindows[--freeWindowCount];
  return static_cast<Window*>(malloc(sizeof(Window)));
}

void window_give(Window* w) {
  if (w == nullptr) return;
  if (freeWindowCount < OWN_SEARCHES_MAX + 1) freeWindows[freeWindowCount++] = w;
  else free(w);
}

// Ends what a search holds; an own handle becomes free.
void search_end(Search& s) {
  window_give(s.window);
  s.window = nullptr;
  if (s.dirFd >= 0 && s.open) close(s.dirFd);
  s.dirFd = -1;
  s.count = s.next = 0;
  s.more = s.single = false;
  s.open = false;
}

bool wildcard_match(const char* p, const char* n) {
  const char* star = nullptr;  // the last '*' seen, to backtrack to
  const char* resume = nullptr;
  while (*n != '\0') {
    if (*p == '?' || (*p != '*' && *p != '\0' && name_compare_form(*p) == name_compare_form(*n))) {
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
// filter or its kind excludes it. known: the entry's record when the caller
// has just looked it up.
bool make_entry(int dirFd, const char* name, ULONG attribute, FILEFINDBUF3& entry,
                const struct stat* known = nullptr) {
  struct stat st;
  if (known != nullptr) st = *known;
  else if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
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

// Whether slot a's name comes after slot b's.
bool later(const Window& w, uint32_t a, uint32_t b) { return strcmp(w.names[a], w.names[b]) > 0; }

void sift_down(Window& w, size_t i, size_t n) {
  for (;;) {
    size_t top = i, l = 2 * i + 1, r = l + 1;
    if (l < n && later(w, w.order[l], w.order[top])) top = l;
    if (r < n && later(w, w.order[r], w.order[top])) top = r;
    if (top == i) return;
    const uint32_t t = w.order[i];
    w.order[i] = w.order[top];
    w.order[top] = t;
    i = top;
  }
}

void sift_up(Window& w, size_t i) {
  while (i > 0 && later(w, w.order[i], w.order[(i - 1) / 2])) {
    const uint32_t t = w.order[i];
    w.order[i] = w.order[(i - 1) / 2];
    w.order[(i - 1) / 2] = t;
    i = (i - 1) / 2;
  }
}

// Takes name into the window when it belongs there: after s.last, matching
// the pattern, and before the largest kept once the window is full.
void window_consider(Search& s, const char* name) {
  Window& w = *s.window;
  // The order tests come first: past the first windows they turn most
  // names away before the pattern is tried.
  if (s.last[0] != '\0' && strcmp(name, s.last) <= 0) return;
  const bool full = s.count == SEARCH_WINDOW;
  if (full && strcmp(name, w.names[w.order[0]]) >= 0) {
    s.more = true;
    return;
  }
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return;
  if (strlen(name) >= CCHMAXPATHCOMP || !pattern_matches(s.pattern, name)) return;
  if (!full) {
    const uint32_t slot = static_cast<uint32_t>(s.count);
    strcpy(w.names[slot], name);
    w.order[s.count++] = slot;
    sift_up(w, s.count - 1);
    return;
  }
  s.more = true;
  const uint32_t top = w.order[0];
  strcpy(w.names[top], name);
  sift_down(w, 0, s.count);
}

// Fills the window with the first names after s.last, in byte order, that
// match the pattern: one reading of the directory, the window a max-heap so
// the largest name kept gives way to a smaller one.
APIRET window_fill(Search& s) {
  Window& w = *s.window;
  s.count = s.next = 0;
  s.more = false;
  // The directory is read from its start through the search's descriptor,
  // in large blocks: a window of a large directory reads it once per window.
  const int fd = s.dirFd;
  if (lseek(fd, 0, SEEK_SET) < 0) return error_from_errno(errno);
  alignas(8) unsigned char block[32768];
  APIRET rc = NO_ERROR;
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      rc = error_from_errno(errno);
      break;
    }
    if (got == 0) break;
    // Each record: inode (8 bytes), offset (8), its length (2), type (1),
    // then the name with its NUL.
    for (long at = 0; at < got;) {
      unsigned short length;
      memcpy(&length, block + at + 16, sizeof length);
      if (length < 20 || length > got - at) break;  // no record is shorter than its fields
      window_consider(s, reinterpret_cast<const char*>(block + at + 19));
      at += length;
    }
  }
  if (rc != NO_ERROR) return rc;
  // The heap taken apart from its largest: ascending order.
  for (size_t n = s.count; n > 1; --n) {
    const uint32_t t = w.order[0];
    w.order[0] = w.order[n - 1];
    w.order[n - 1] = t;
    sift_down(w, 0, n - 1);
  }
  if (s.count > 0) strcpy(s.last, w.names[w.order[s.count - 1]]);
  return NO_ERROR;
}

// Starts the search s of the directory dirPart (an engine path, "" for the
// current directory) for pattern.
APIRET search_start(Search& s, const char* dirPart, const char* pattern, ULONG attribute) {
  s.attribute = attribute;
  if (strpbrk(pattern, "*?") == nullptr) {
    // One name, as every service finds it: the exact one, else the first
    // that differs only in case.
    char full[CCHMAXPATH];  // check_engine_path bounded the whole
    const size_t dirLength = strlen(dirPart);
    memcpy(full, dirPart, dirLength);
    memcpy(full + dirLength, pattern, strlen(pattern) + 1);
    ResolvedPath path;
    if (const APIRET rc = resolve_path(full, path); rc != NO_ERROR) return rc;
    // The lookup's own record of the entry serves.
    s.single = path.exists && make_entry(path.dirFd, path.leaf, attribute, s.entry, &path.st);
    return NO_ERROR;
  }
  int dirFd;
  if (const APIRET rc = open_dir_path(dirPart, &dirFd); rc != NO_ERROR) return rc;
  s.dirFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = errno;
  if (dirFd >= 0) close(dirFd);
  if (s.dirFd < 0) return error_from_errno(err);
  s.window = window_take();
  if (s.window == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  strcpy(s.pattern, pattern);
  s.last[0] = '\0';
  return window_fill(s);
}

// Hands out the next entry of s into the caller's buffer.
APIRET deliver(Search& s, void* buffer, ULONG size, ULONG* pcFileNames) {
  *pcFileNames = 0;
  FILEFINDBUF3 entry;
  if (s.single) {
    entry = s.entry;
  } else {
    for (;;) {
      if (s.window == nullptr) return ERROR_NO_MORE_FILES;
      if (s.next == s.count) {
        if (!s.more) return ERROR_NO_MORE_FILES;
        if (const APIRET rc = window_fill(s); rc != NO_ERROR) return rc;
        continue;
      }
      // A name that vanished, or whose kind the filter excludes, is passed.
      if (make_entry(s.dirFd, s.window->names[s.window->order[s.next]], s.attribute, entry)) break;
      ++s.next;
    }
  }
  // The buffer needs room up to the name's NUL, not for the whole record.
  if (size < offsetof(FILEFINDBUF3, achName) + entry.cchName + 1u) return ERROR_BUFFER_OVERFLOW;
  memcpy(buffer, &entry, size < sizeof entry ? size : sizeof entry);
  if (s.single) s.single = false;
  else ++s.next;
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
  Search* s = h == HDIR_SYSTEM ? &systemSearch : nullptr;
  HDIR created = 0;
  if (h == HDIR_CREATE) {
    size_t slot = 0;  // the lowest number free
    while (slot < OWN_SEARCHES_MAX && ownSearches[slot].open) ++slot;
    if (slot == OWN_SEARCHES_MAX) return ERROR_NO_MORE_SEARCH_HANDLES;
    created = FIRST_OWN_HANDLE + static_cast<HDIR>(slot);
    s = &ownSearches[slot];
  } else if (s == nullptr) {
    s = search_of(h);
  }
  // The search that ran on this handle ends here, whatever the outcome.
  search_end(*s);
  s->open = true;
  APIRET rc = NO_ERROR;
  if (pattern[0] != '\0') {
    rc = search_start(*s, dirPart, pattern, ulAttribute);
  } else {
    // No name: only whether the directory part can be walked.
    int dirFd;
    rc = open_dir_path(dirPart, &dirFd);
    if (dirFd >= 0) close(dirFd);
  }
  if (rc != NO_ERROR) {
    // What a failed search held goes; a handle of our own is not made.
    search_end(*s);
    s->open = created == 0;
    return rc;
  }
  // A buffer too small keeps the entry for the next call on the shared
  // handle; a handle of our own is made only with a first entry.
  rc = deliver(*s, pfindbuf, cbBuf, pcFileNames);
  if (rc != NO_ERROR && created != 0) {
    search_end(*s);
    return rc;
  }
  if (created != 0) *phdir = created;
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
