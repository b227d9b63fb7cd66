// The file services: opening, reading, writing, positioning and closing
// files; deleting, renaming and linking names; creating and removing
// directories; flushing files and directories; permission bits; time stamps.
//
// A handle is the POSIX descriptor itself. Handle 2 is the console (see
// console.cpp), so DosOpen never returns a descriptor below 3: with standard
// error closed at start, a file opened as descriptor 2 would otherwise
// receive the console text.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/internal.h"

using namespace platform_detail;

namespace platform_detail {

bool fd_of(HFILE hf, int* fd) {
  if (hf > static_cast<HFILE>(INT_MAX)) return false;
  *fd = static_cast<int>(hf);
  return true;
}

int write_all(int fd, const void* data, size_t n, size_t* written) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int err = 0;
  while (done < n) {
    const ssize_t w = write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (w == 0) {  // no progress on a non-empty write: report it, never spin
      err = EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (written != nullptr) *written = done;
  return err;
}

}  // namespace platform_detail

namespace {

mode_t current_umask() {
  // Only the engine's one thread creates files (the workers of
  // share_work below only flush and close), so reading the mask by setting
  // it back at once cannot race with a file created in between.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

mode_t platform_detail::guessed_mode(int fd) {
  // Executable when it is a script or an ELF program.
  unsigned char head[4] = {};
  const ssize_t n = pread(fd, head, sizeof head, 0);
  const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
  const bool elf = n >= 4 && memcmp(head, "\x7f" "ELF", 4) == 0;
  return ((script || elf) ? 0777 : 0666) & ~current_umask();
}

namespace {

// The services that take two names resolve both before touching either.
APIRET resolve_two(const char* a, ResolvedPath& pathA, const char* b, ResolvedPath& pathB) {
  const APIRET rc = resolve_path(a, pathA);
  return rc != NO_ERROR ? rc : resolve_path(b, pathB);
}

// A name that must exist, and the errno of a call on it: a missing leaf is
// ERROR_FILE_NOT_FOUND (its directory was found), a link that an open
// refused to follow is no file to act on.
APIRET leaf_error(int err) {
  if (err == ELOOP) return ERROR_ACCESS_DENIED;
  return error_from_errno(err);
}

// renameat2(2) through its system call, since not every C library here has
// the wrapper (musl 1.2.3 has not); the flags are the kernel's.
constexpr unsigned RENAME_FLAG_NOREPLACE = 1;
constexpr unsigned RENAME_FLAG_EXCHANGE = 2;
int rename_with_flags(const ResolvedPath& from, const ResolvedPath& to, unsigned flags) {
  return static_cast<int>(syscall(SYS_renameat2, from.dirFd, from.leaf, to.dirFd, to.leaf, flags));
}

// Appends n in decimal to the string in text, which has room for it.
void append_decimal(char* text, unsigned n) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  text += strlen(text);
  while (count > 0) *text++ = digits[--count];
  *text = '\0';
}

// Descriptors 0 to 2 stay for the standard handles.
int move_above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  close(fd);
  errno = err;
  return moved;
}

// Notes a rename in the listing. A directory that moves drops it: the
// listing may be of that directory or below it; so does a rename between two
// names of one file, which leaves both in place.
void moved(const ResolvedPath& from, const ResolvedPath& to, NamesChange& change) {
  if (from.exists && S_ISDIR(from.st.st_mode)) return;
  if (from.exists && to.exists && from.st.st_dev == to.st.st_dev && from.st.st_ino == to.st.st_ino) return;
  listing_removed(from.dirFd, from.leaf);
  listing_added(to.dirFd, to.leaf);
  change.done = true;
}

// The old files that DosReplace and DosDelete kept open past the loss of
// their last name. A file is freed when its last name and its last
// descriptor go, and freeing its blocks can wait for the device (a mount
// with `discard` trims them there and then); holding it open lets the rename
// return at once, and DosReleaseReplaced then frees the files held on a few
// threads, where they wait for the device together instead of one after the
// other. The table is fixed; when it is full a file is freed by its rename
// or deletion as before.
constexpr ULONG REPLACED_KEPT_MAX = 256;
int replacedKept[REPLACED_KEPT_MAX];
ULONG replacedKeptCount;
rlim_t descriptorLimit;  // of the process, read at the first hold

// Opens the file at path when the call about to act on it would free it
// (a regular file with one name), to hold it past that call; -1 otherwise.
// An O_PATH descriptor opens nothing: no device, pipe or lock reacts to it.
int hold_if_freed(const ResolvedPath& path) {
  if (!path.exists || !S_ISREG(path.st.st_mode) || path.st.st_nlink != 1) return -1;
  if (replacedKeptCount == REPLACED_KEPT_MAX) return -1;
  const int fd = openat(path.dirFd, path.leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // The held files may take no more than half of the descriptors the
  // process may open: the files of the write group need theirs.
  if (descriptorLimit == 0) {
    struct rlimit r;
    descriptorLimit = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 1024;
  }
  if (fd >= 0 && static_cast<rlim_t>(fd) >= descriptorLimit / 2) {
    close(fd);
    return -1;
  }
  return fd;
}

// After the call: keeps the held file when the call succeeded, else lets
// it go at once.
void held_after(int held, bool done) {
  if (held < 0) return;
  if (done) replacedKept[replacedKeptCount++] = held;
  else close(held);
}

}  // namespace

APIRET DosOpen(const char* pszFileName, HFILE* phf, ULONG* pulAction, ULONG cbFile,
               ULONG /*ulAttribute*/, ULONG fsOpenFlags, ULONG fsOpenMode, void* peaop2) {
  if (const APIRET rc = service_enter(SVC_OPEN, 0, 0); rc != NO_ERROR) return rc;
  // Only a creation changes a name; until it is noted, a failure drops the
  // listing.
  NamesChange change{(fsOpenFlags & OPEN_ACTION_CREATE_IF_NEW) == 0};
  if (phf == nullptr) return ERROR_INVALID_PARAMETER;
  // The file systems here keep no extended attributes.
  if (peaop2 != nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG ifExists = fsOpenFlags & 0x0F;
  const ULONG ifNew = fsOpenFlags & 0xF0;
  const ULONG access = fsOpenMode & 0x07;
  if ((fsOpenFlags & ~0xFFu) != 0 || ifExists > OPEN_ACTION_REPLACE_IF_EXISTS ||
      (ifNew != OPEN_ACTION_FAIL_IF_NEW && ifNew != OPEN_ACTION_CREATE_IF_NEW) ||
      (ifExists == OPEN_ACTION_FAIL_IF_EXISTS && ifNew == OPEN_ACTION_FAIL_IF_NEW) ||
      access > OPEN_ACCESS_READWRITE ||
      (ifExists == OPEN_ACTION_REPLACE_IF_EXISTS && access == OPEN_ACCESS_READONLY)) {
    return ERROR_INVALID_PARAMETER;
  }
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszFileName, path); rc != NO_ERROR) return rc;
  if (path.leaf[0] == '\0' || path.dirOnly) return ERROR_ACCESS_DENIED;  // a directory

  const int accessFlag = access == OPEN_ACCESS_READONLY    ? O_RDONLY
                         : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY
                                                           : O_RDWR;
  // O_NONBLOCK keeps the open of a fifo from waiting for its other end; such
  // a file is refused below, and the flag is cleared for the rest. A link at
  // the leaf is never opened through (O_NOFOLLOW) and never created through
  // (O_EXCL).
  const int base = accessFlag | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | path.nofollow();
  int fd = -1;
  ULONG action = 0;
  // Opening and creating are two steps so that the action taken is known;
  // a name that appears or vanishes in between is tried again. A name the
  // lookup just found missing is not opened first: it is created at once,
  // or reported missing, and one that appears meanwhile is opened on the
  // next attempt.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (ifExists != OPEN_ACTION_FAIL_IF_EXISTS && attempt == 0 && !path.exists) {
      if (ifNew != OPEN_ACTION_CREATE_IF_NEW) return ERROR_FILE_NOT_FOUND;
    } else if (ifExists != OPEN_ACTION_FAIL_IF_EXISTS) {
      const bool replace = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS;
      fd = openat(path.dirFd, path.leaf, base | (replace ? O_TRUNC : 0));
      if (fd >= 0) {
        action = replace ? FILE_TRUNCATED : FILE_EXISTED;
        break;
      }
      if (errno != ENOENT) return leaf_error(errno);
      if (ifNew != OPEN_ACTION_CREATE_IF_NEW) return ERROR_FILE_NOT_FOUND;
    }
    fd = openat(path.dirFd, path.leaf, base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      action = FILE_CREATED;
      break;
    }
    if (errno == EEXIST && ifExists == OPEN_ACTION_FAIL_IF_EXISTS) return ERROR_OPEN_FAILED;
    if (errno != EEXIST) return leaf_error(errno);
  }
  if (fd < 0) return ERROR_ACCESS_DENIED;  // a dangling link, or a name that kept changing
  if (action == FILE_CREATED) listing_added(path.dirFd, path.leaf);
  change.done = true;

  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ERROR_ACCESS_DENIED;  // directories, fifos and devices are no files to open
  }
  // The status flags are the ones opened with, so they need not be asked.
  fcntl(fd, F_SETFL, base & ~O_NONBLOCK);
  if (action != FILE_EXISTED && cbFile != 0 && ftruncate(fd, static_cast<off_t>(cbFile)) != 0) {
    const int err = errno;
    close(fd);
    return error_from_errno(err);
  }
  fd = move_above_standard(fd);
  if (fd < 0) return error_from_errno(errno);
  *phf = static_cast<HFILE>(fd);
  if (pulAction != nullptr) *pulAction = action;
  return NO_ERROR;
}

APIRET platform_open_read(const char* pszFileName, HFILE* phf) {
  ULONG action;
  return DosOpen(pszFileName, phf, &action, 0, FILE_NORMAL,
                 OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                 OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE | OPEN_FLAGS_NOINHERIT |
                     OPEN_FLAGS_RANDOMSEQUENTIAL,
                 nullptr);
}

namespace {

// A mapped file that another program shrinks, or whose disk fails, raises
// SIGBUS where a read would have returned an error. DosCopyMapped catches
// it around its copy and reports the failure; anywhere else the signal
// goes on to whatever handled it before. The handler is set while a map
// exists (mapsOpen), so a program without maps keeps its own.
sigjmp_buf mappedFault;
volatile sig_atomic_t copyingMapped;
struct sigaction busBefore;
ULONG mapsOpen;

void on_bus_error(int) {
  // With SA_NODEFER the signal is not blocked here, so the jump needs no
  // mask restored.
  if (copyingMapped) siglongjmp(mappedFault, 1);
  // Not ours: the handler before takes it when the access repeats.
  sigaction(SIGBUS, &busBefore, nullptr);
}

}  // namespace

APIRET DosMapFile(HFILE hf, ULONGLONG size, const void** view) {
  if (const APIRET rc = service_enter(SVC_MAP, hf, size > 0xFFFFFFFFu ? 0xFFFFFFFFu : ULONG(size)); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd) || view == nullptr) return ERROR_INVALID_HANDLE;
  // Nothing to map, or more than the address space holds.
  if (size == 0 || size > SIZE_MAX) return ERROR_NOT_SUPPORTED;
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return errno == ENODEV || errno == EACCES ? ERROR_NOT_SUPPORTED : error_from_errno(errno);
  if (mapsOpen++ == 0) {
    struct sigaction sa = {};
    sa.sa_handler = on_bus_error;
    sa.sa_flags = SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &busBefore);
  }
  *view = p;
  return NO_ERROR;
}

void DosUnmapFile(const void* view, ULONGLONG size) {
  if (view == nullptr) return;
  munmap(const_cast<void*>(view), static_cast<size_t>(size));
  if (--mapsOpen == 0) sigaction(SIGBUS, &busBefore, nullptr);
}

APIRET DosCopyMapped(void* to, const void* from, ULONG n) {
  if (sigsetjmp(mappedFault, 0) != 0) {
    copyingMapped = 0;
    return ERROR_READ_FAULT;
  }
  copyingMapped = 1;
  // The copy touches no volatile object, so without these fences the
  // compiler may move it (an inlined rep movsb) past the store that clears
  // the flag, and a fault in it would find the flag clear and end the
  // program. A signal fence orders what this thread does against its own
  // signal handler and costs no instruction.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  memcpy(to, from, n);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  copyingMapped = 0;
  return NO_ERROR;
}

APIRET DosReadAt(HFILE hf, ULONGLONG ulOffset, void* pBuffer, ULONG cbRead, ULONG* pcbActual) {
  if (pcbActual != nullptr) *pcbActual = 0;
  if (const APIRET rc = service_enter(SVC_READ, hf, cbRead); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  if (pBuffer == nullptr && cbRead != 0) return ERROR_INVALID_PARAMETER;
  char* p = static_cast<char*>(pBuffer);
  size_t done = 0;
  while (done < cbRead) {
    const ssize_t r = pread(fd, p + done, cbRead - done, static_cast<off_t>(ulOffset) + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return error_from_errno(errno, ERROR_READ_FAULT);
    }
    if (r == 0) break;  // the end of the file
    done += static_cast<size_t>(r);
  }
  if (pcbActual != nullptr) *pcbActual = static_cast<ULONG>(done);
  return NO_ERROR;
}

APIRET DosRead(HFILE hf, void* pBuffer, ULONG cbRead, ULONG* pcbActual) {
  if (pcbActual != nullptr) *pcbActual = 0;
  if (const APIRET rc = service_enter(SVC_READ, hf, cbRead); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  if (pBuffer == nullptr && cbRead != 0) return ERROR_INVALID_PARAMETER;
  char* p = static_cast<char*>(pBuffer);
  size_t done = 0;
  APIRET rc = NO_ERROR;
  // The caller relies on the full count: read on after a short read, which a
  // signal can cause, until the end of the file. A pipe or terminal delivers
  // what it has.
  do {
    const ssize_t r = read(fd, p + done, cbRead - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      rc = error_from_errno(errno, ERROR_READ_FAULT);
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
    if (done < cbRead) {
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) break;
    }
  } while (done < cbRead);
  if (pcbActual != nullptr) *pcbActual = static_cast<ULONG>(done);
  return rc;
}

APIRET DosWrite(HFILE hf, const void* pBuffer, ULONG cbWrite, ULONG* pcbActual) {
  if (pcbActual != nullptr) *pcbActual = 0;
  if (pBuffer == nullptr && cbWrite != 0) return ERROR_INVALID_PARAMETER;
  if (hf == HF_STDERR) {
    // The console, in console.cpp: one write(2) per call, not counted.
    const APIRET rc = console_write(pBuffer, cbWrite);
    if (rc == NO_ERROR && pcbActual != nullptr) *pcbActual = cbWrite;
    return rc;
  }
  if (const APIRET rc = service_enter(SVC_WRITE, hf, cbWrite); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  size_t done = 0;
  const int err = cbWrite == 0 ? (write(fd, pBuffer, 0) < 0 ? errno : 0)
                               : write_all(fd, pBuffer, cbWrite, &done);
  if (pcbActual != nullptr) *pcbActual = static_cast<ULONG>(done);
  return error_from_errno(err, ERROR_WRITE_FAULT);
}

APIRET DosSetFilePtr(HFILE hf, LONG ib, ULONG method, ULONG* ibActual) {
  if (const APIRET rc = service_enter(SVC_SETFILEPTR, hf, 0); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  // The current position is asked only for a move relative to it.
  int64_t target;
  switch (method) {
    case FILE_BEGIN: target = static_cast<uint32_t>(ib); break;
    case FILE_CURRENT: {
      const off_t current = lseek(fd, 0, SEEK_CUR);
      if (current < 0) return error_from_errno(errno);
      target = static_cast<int64_t>(current) + ib;
      break;
    }
    case FILE_END: {
      struct stat st;
      if (fstat(fd, &st) != 0) return error_from_errno(errno);
      // A pipe has no position: it says so before any range is tested.
      if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return ERROR_SEEK_ON_DEVICE;
      target = static_cast<int64_t>(st.st_size) + ib;
      break;
    }
    default: return ERROR_INVALID_PARAMETER;
  }
  if (target < 0 || target > static_cast<int64_t>(UINT32_MAX)) return ERROR_NEGATIVE_SEEK;
  if (lseek(fd, static_cast<off_t>(target), SEEK_SET) < 0) return error_from_errno(errno);
  if (ibActual != nullptr) *ibActual = static_cast<ULONG>(target);
  return NO_ERROR;
}

APIRET DosClose(HFILE hf) {
  if (const APIRET rc = service_enter(SVC_CLOSE, hf, 0); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  // On Linux the descriptor is released even when close reports EINTR.
  if (close(fd) != 0 && errno != EINTR) return error_from_errno(errno, ERROR_WRITE_FAULT);
  return NO_ERROR;
}

APIRET DosDelete(const char* pszFile) {
  if (const APIRET rc = service_enter(SVC_DELETE, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszFile, path); rc != NO_ERROR) return rc;
  if (path.leaf[0] == '\0') return ERROR_FILE_NOT_FOUND;  // an empty name names no file
  if (path.dirOnly) return ERROR_ACCESS_DENIED;
  // unlinkat refuses a directory (EISDIR, ERROR_ACCESS_DENIED); a link is
  // removed itself, never what it points to.
  const int held = hold_if_freed(path);
  const bool removed = unlinkat(path.dirFd, path.leaf, 0) == 0;
  const int err = errno;
  held_after(held, removed);
  if (!removed) return leaf_error(err);
  listing_removed(path.dirFd, path.leaf);
  change.done = true;
  return NO_ERROR;
}

APIRET DosMove(const char* pszOld, const char* pszNew) {
  if (const APIRET rc = service_enter(SVC_MOVE, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  ResolvedPath from, to;
  if (const APIRET rc = resolve_two(pszOld, from, pszNew, to); rc != NO_ERROR) return rc;
  if (from.leaf[0] == '\0' || to.leaf[0] == '\0') return ERROR_ACCESS_DENIED;
  int result = rename_with_flags(from, to, RENAME_FLAG_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: test first. Between the
    // test and the rename another process could create the name; nothing
    // better is to be had there for directories.
    struct stat st;
    if (fstatat(to.dirFd, to.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) return ERROR_ACCESS_DENIED;
    result = renameat(from.dirFd, from.leaf, to.dirFd, to.leaf);
  }
  if (result != 0) return leaf_error(errno);
  moved(from, to, change);
  return NO_ERROR;
}

APIRET DosReplace(const char* pszOld, const char* pszNew) {
  if (const APIRET rc = service_enter(SVC_REPLACE, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  ResolvedPath from, to;
  if (const APIRET rc = resolve_two(pszOld, from, pszNew, to); rc != NO_ERROR) return rc;
  if (from.leaf[0] == '\0' || to.leaf[0] == '\0') return ERROR_ACCESS_DENIED;
  // The file the rename replaces is freed later (replacedKept).
  const int held = hold_if_freed(to);
  const bool renamed = renameat(from.dirFd, from.leaf, to.dirFd, to.leaf) == 0;
  const int err = errno;
  held_after(held, renamed);
  if (!renamed) return leaf_error(err);
  moved(from, to, change);
  return NO_ERROR;
}

APIRET DosExchange(const char* pszA, const char* pszB) {
  if (const APIRET rc = service_enter(SVC_EXCHANGE, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  ResolvedPath a, b;
  if (const APIRET rc = resolve_two(pszA, a, pszB, b); rc != NO_ERROR) return rc;
  if (a.leaf[0] == '\0' || b.leaf[0] == '\0') return ERROR_ACCESS_DENIED;
  if (rename_with_flags(a, b, RENAME_FLAG_EXCHANGE) == 0) return NO_ERROR;
  // A file system or kernel without the exchange.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return ERROR_NOT_SUPPORTED;
  return leaf_error(errno);
}

APIRET DosQueryFileId(HFILE hf, FILEID* pId) {
  int fd;
  if (pId == nullptr) return ERROR_INVALID_PARAMETER;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  struct stat st;
  if (fstat(fd, &st) != 0) return error_from_errno(errno);
  *pId = FILEID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return NO_ERROR;
}

APIRET DosQueryPathId(const char* pszPath, FILEID* pId) {
  if (pId == nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
  if (!path.exists) return ERROR_FILE_NOT_FOUND;
  *pId = FILEID{static_cast<uint64_t>(path.st.st_dev), static_cast<uint64_t>(path.st.st_ino)};
  return NO_ERROR;
}

namespace {

// How long after its last change a file counts as settled: longer than the
// step of the clock that file systems take their times from (a tick of the
// kernel's coarse clock, at most 10 ms), with room to spare.
constexpr int64_t SETTLED_AFTER_NS = 100000000;

// The state of the file st describes, settled or not by the clock as read
// before the stat: a change after the stat comes later still.
APIRET state_of(const struct stat& st, const struct timespec& now, FILESTATE* pState) {
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  FILESTATE& s = *pState;
  s.id = FILEID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtimeSeconds = st.st_mtim.tv_sec;
  s.mtimeNanoseconds = static_cast<ULONG>(st.st_mtim.tv_nsec);
  s.ctimeSeconds = st.st_ctim.tv_sec;
  s.ctimeNanoseconds = static_cast<ULONG>(st.st_ctim.tv_nsec);
  const int64_t age = (int64_t(now.tv_sec) - s.ctimeSeconds) * 1000000000 +
                      (int64_t(now.tv_nsec) - int64_t(s.ctimeNanoseconds));
  s.settled = s.ctimeNanoseconds % 1000000 != 0 && age > SETTLED_AFTER_NS;
  s.links = static_cast<uint64_t>(st.st_nlink);
  return NO_ERROR;
}

}  // namespace

bool DosSameFileState(const FILESTATE& a, const FILESTATE& b) {
  return a.id.device == b.id.device && a.id.inode == b.id.inode && a.size == b.size &&
         a.mtimeSeconds == b.mtimeSeconds && a.mtimeNanoseconds == b.mtimeNanoseconds &&
         a.ctimeSeconds == b.ctimeSeconds && a.ctimeNanoseconds == b.ctimeNanoseconds;
}

APIRET DosQueryFileState(HFILE hf, FILESTATE* pState) {
  int fd;
  if (pState == nullptr) return ERROR_INVALID_PARAMETER;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat st;
  if (fstat(fd, &st) != 0) return error_from_errno(errno);
  return state_of(st, now, pState);
}

APIRET DosQueryPathState(const char* pszPath, FILESTATE* pState) {
  if (pState == nullptr) return ERROR_INVALID_PARAMETER;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
  if (!path.exists) return ERROR_FILE_NOT_FOUND;
  return state_of(path.st, now, pState);
}

APIRET DosQueryFilePrivate(HFILE hf) {
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  struct stat st;
  if (fstat(fd, &st) != 0) return error_from_errno(errno);
  const bool owner = st.st_uid == geteuid() || st.st_uid == 0;
  return S_ISREG(st.st_mode) && owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? NO_ERROR
                                                                                  : ERROR_ACCESS_DENIED;
}

APIRET DosQueryPathOwned(const char* pszPath) {
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
  if (!path.exists) return ERROR_FILE_NOT_FOUND;
  // The temporary entries a run makes: files, links, FIFOs and device nodes.
  const mode_t type = path.st.st_mode & S_IFMT;
  const bool kind = type == S_IFREG || type == S_IFLNK || type == S_IFIFO || type == S_IFCHR || type == S_IFBLK;
  return kind && path.st.st_uid == geteuid() ? NO_ERROR : ERROR_ACCESS_DENIED;
}

namespace {

// The lock file and the directory that holds it (O_PATH), while held.
constexpr char LOCK_NAME[] = "_PARVANE.LCK";
int lockFd = -1;
int lockDirFd = -1;
// The directory's modification time before the lock file was made in it,
// and right after; lockMade false when the file was there already.
bool lockMade;
struct timespec lockDirBefore, lockDirMade;

// Whether the lock file open as fd is still the one under its name: its
// holder removes the name before it lets the lock go, so a lock taken on a
// file whose name is gone, or another file's, is no lock at all.
bool lock_file_named(int dirFd, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dirFd, LOCK_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

APIRET DosLockDir(const char* pszDir) {
  DosUnlockDir();
  int pathFd;
  if (const APIRET rc = open_dir_path(pszDir, &pathFd); rc != NO_ERROR) return rc;
  const int dirFd = openat(pathFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (pathFd >= 0) close(pathFd);
  struct stat dir;
  if (dirFd < 0 || fstat(dirFd, &dir) != 0) {
    if (dirFd >= 0) close(dirFd);
    return NO_ERROR;  // nothing to lock in: the run finds out what it can do
  }
  // Only those who may write the lock file can open it at all, and a lock
  // needs it open: its owner, and its group where the group may change the
  // directory. Others, who may only read the installation, cannot hold it.
  const mode_t mode = 0600 | ((dir.st_mode & S_IWGRP) ? 0060 : 0);
  const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  APIRET result = NO_ERROR;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = openat(dirFd, LOCK_NAME, flags | O_CREAT | O_EXCL, mode);
    lockMade = fd >= 0;
    struct stat made;
    // The umask would take the group's write away.
    if (fd >= 0) fchmod(fd, mode);
    else if (errno == EEXIST) fd = openat(dirFd, LOCK_NAME, flags);
    if (lockMade && fstat(dirFd, &made) == 0) lockDirMade = made.st_mtim;
    else lockMade = false;
    if (fd < 0 && errno == ENOENT) continue;  // its holder removed it meanwhile
    struct stat st;
    // No lock file to be had (a file system without the right, a name that is
    // no regular file, a file this user may not write): nothing better than
    // no lock is to be had.
    if (fd < 0) break;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      break;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) result = ERROR_LOCK_VIOLATION;
      break;
    }
    if (lock_file_named(dirFd, fd)) {
      lockFd = fd;
      lockDirFd = dirFd;
      lockDirBefore = dir.st_mtim;
      platform_detail::names_changed();
      return NO_ERROR;
    }
    close(fd);
  }
  close(dirFd);
  platform_detail::names_changed();
  return result;
}

APIRET DosUnlockDir() {
  if (lockFd >= 0) {
    // The name goes while the lock is still held (see lock_file_named).
    // A run that changed nothing else in the directory leaves its time as
    // it found it: the lock file came and went, nothing more.
    struct stat dir;
    const bool untouched = lockMade && fstat(lockDirFd, &dir) == 0 && dir.st_mtim.tv_sec == lockDirMade.tv_sec &&
                           dir.st_mtim.tv_nsec == lockDirMade.tv_nsec;
    if (lock_file_named(lockDirFd, lockFd) && unlinkat(lockDirFd, LOCK_NAME, 0) == 0 && untouched) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, lockDirBefore};
      utimensat(lockDirFd, ".", times, 0);
    }
    close(lockFd);
    close(lockDirFd);
    platform_detail::names_changed();
  }
  lockFd = lockDirFd = -1;
  return NO_ERROR;
}

APIRET DosLink(const char* pszExisting, const char* pszNew) {
  if (const APIRET rc = service_enter(SVC_LINK, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  ResolvedPath from, to;
  if (const APIRET rc = resolve_two(pszExisting, from, pszNew, to); rc != NO_ERROR) return rc;
  if (from.leaf[0] == '\0' || to.leaf[0] == '\0') return ERROR_ACCESS_DENIED;
  // Without AT_SYMLINK_FOLLOW a link at the leaf is linked itself.
  if (linkat(from.dirFd, from.leaf, to.dirFd, to.leaf, 0) != 0) return leaf_error(errno);
  listing_added(to.dirFd, to.leaf);
  change.done = true;
  return NO_ERROR;
}

APIRET DosOpenUnnamed(const char* pszName, HFILE* phf) {
  if (const APIRET rc = service_enter(SVC_UNNAMED, 0, 0); rc != NO_ERROR) return rc;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszName, path, false); rc != NO_ERROR) return rc;
  int fd = openat(path.dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Kernels and file systems without unnamed files say so in several ways.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return ERROR_NOT_SUPPORTED;
    return error_from_errno(errno);
  }
  fd = move_above_standard(fd);
  if (fd < 0) return error_from_errno(errno);
  *phf = static_cast<HFILE>(fd);
  return NO_ERROR;
}

APIRET DosLinkHandle(HFILE hf, const char* pszNew) {
  if (const APIRET rc = service_enter(SVC_LINK, hf, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  ResolvedPath to;
  if (const APIRET rc = resolve_path(pszNew, to); rc != NO_ERROR) return rc;
  if (to.leaf[0] == '\0') return ERROR_ACCESS_DENIED;
  // The descriptor's entry under /proc names the open file itself; linking
  // it needs no privilege, unlike AT_EMPTY_PATH.
  char self[32] = "/proc/self/fd/";
  append_decimal(self, static_cast<unsigned>(fd));
  if (linkat(AT_FDCWD, self, to.dirFd, to.leaf, AT_SYMLINK_FOLLOW) != 0)
    return errno == EEXIST ? ERROR_ACCESS_DENIED : error_from_errno(errno);
  listing_added(to.dirFd, to.leaf);
  change.done = true;
  return NO_ERROR;
}

APIRET DosSyncDir(const char* pszPath) {
  if (const APIRET rc = service_enter(SVC_SYNCDIR, 0, 0); rc != NO_ERROR) return rc;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
  const int fd = openat(path.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error_from_errno(errno);
  // Some file systems cannot flush a directory (EINVAL): there is nothing
  // more to be done for it.
  const int err = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  close(fd);
  return error_from_errno(err, ERROR_WRITE_FAULT);
}

APIRET DosCreateDir(const char* pszDirName, void* peaop2) {
  if (const APIRET rc = service_enter(SVC_CREATEDIR, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  if (peaop2 != nullptr) return ERROR_INVALID_PARAMETER;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszDirName, path); rc != NO_ERROR) {
    return rc == ERROR_PATH_NOT_FOUND && path.dirOnly ? ERROR_ACCESS_DENIED : rc;
  }
  if (path.leaf[0] == '\0') return ERROR_ACCESS_DENIED;
  if (mkdirat(path.dirFd, path.leaf, 0777) != 0) return error_from_errno(errno);
  listing_added(path.dirFd, path.leaf);
  directories_changed();
  change.done = true;
  return NO_ERROR;
}

APIRET DosDeleteDir(const char* pszDir) {
  if (const APIRET rc = service_enter(SVC_DELETEDIR, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszDir, path); rc != NO_ERROR) return rc;
  if (path.leaf[0] == '\0') return ERROR_ACCESS_DENIED;
  // A link is no directory to remove (ENOTDIR).
  if (unlinkat(path.dirFd, path.leaf, AT_REMOVEDIR) != 0) return leaf_error(errno);
  return NO_ERROR;
}

void DosStartWrite(HFILE hf) {
  int fd;
  if (fd_of(hf, &fd)) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

namespace {

// Work shared by the calling thread and a few others: flushes of the files
// in fds (each outcome's errno in errors, 0 for success) and closes of the
// descriptors in closing. Each thread takes the next item until none is
// left; the flushes wait for the device, so several in flight let it serve
// them together where one after the other each would wait its turn.
struct SharedWork {
  const int* fds;
  int* errors;
  ULONG flushes;
  const int* closing;
  ULONG closes;
  ULONG next;  // the next item to take, flushes first
};

void* work_through(void* arg) {
  SharedWork& w = *static_cast<SharedWork*>(arg);
  for (;;) {
    const ULONG i = __atomic_fetch_add(&w.next, 1, __ATOMIC_RELAXED);
    if (i < w.flushes) {
      // A pipe or terminal has nothing to flush (EINVAL, EROFS).
      w.errors[i] = fsync(w.fds[i]) != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
    } else if (i - w.flushes < w.closes) {
      close(w.closing[i - w.flushes]);
    } else {
      return nullptr;
    }
  }
}

// Does w on the calling thread and up to WORKERS_MAX others. Where no
// thread can be started the calling thread does it all: the outcomes are
// the same, only later.
constexpr ULONG WORKERS_MAX = 7;
void share_work(SharedWork& w) {
  const ULONG items = w.flushes + w.closes;
  pthread_t threads[WORKERS_MAX];
  ULONG started = 0;
  pthread_attr_t attr;
  const bool attrOk = pthread_attr_init(&attr) == 0;
  // A worker calls two system calls: the smallest stack serves.
  if (attrOk) pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN < 65536 ? 65536 : PTHREAD_STACK_MIN);
  while (attrOk && started < WORKERS_MAX && started + 1 < items &&
         pthread_create(&threads[started], &attr, work_through, &w) == 0)
    ++started;
  if (attrOk) pthread_attr_destroy(&attr);
  work_through(&w);
  for (ULONG i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

}  // namespace

void DosResetBuffers(const HFILE* handles, ULONG count, APIRET* results) {
  // Chunks of a fixed size, so the bookkeeping stays on the stack.
  constexpr ULONG CHUNK = 256;
  for (ULONG base = 0; base < count; base += CHUNK) {
    const ULONG n = count - base < CHUNK ? count - base : CHUNK;
    int fds[CHUNK];
    int errors[CHUNK];
    ULONG index[CHUNK];  // the result each flush in fds is for
    ULONG flushes = 0;
    for (ULONG i = 0; i < n; ++i) {
      APIRET& rc = results[base + i];
      rc = service_enter(SVC_FSYNC, handles[base + i], 0);
      int fd;
      if (rc != NO_ERROR) continue;
      if (!fd_of(handles[base + i], &fd)) {
        rc = ERROR_INVALID_HANDLE;
        continue;
      }
      index[flushes] = base + i;
      fds[flushes++] = fd;
    }
    // Each file is flushed by an fsync of its own, several at once: that is
    // what one file's durability needs and no more. A flush of the whole
    // file system (syncfs) would also write out whatever other programs
    // left unwritten, which on a busy machine is most of its cost.
    SharedWork w{fds, errors, flushes, nullptr, 0, 0};
    share_work(w);
    for (ULONG k = 0; k < flushes; ++k)
      results[index[k]] = errors[k] == 0 ? NO_ERROR : error_from_errno(errors[k], ERROR_WRITE_FAULT);
  }
}

void DosReleaseReplaced() {
  if (replacedKeptCount == 0) return;
  SharedWork w{nullptr, nullptr, 0, replacedKept, replacedKeptCount, 0};
  share_work(w);
  replacedKeptCount = 0;
}

APIRET DosResetBuffer(HFILE hf) {
  // The console's buffer, not counted: no file's data is flushed.
  if (hf == HF_STDERR) return console_write_out();
  if (const APIRET rc = service_enter(SVC_FSYNC, hf, 0); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  // A pipe or terminal has nothing to flush (EINVAL, EROFS).
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return error_from_errno(errno, ERROR_WRITE_FAULT);
  return NO_ERROR;
}

APIRET DosSetFileMode(HFILE hf, const char* pszReplaced) {
  if (const APIRET rc = service_enter(SVC_SETFILEMODE, hf, 0); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  mode_t mode;
  ResolvedPath replaced;
  const bool replacing = pszReplaced != nullptr && pszReplaced[0] != '\0' &&
                         resolve_path(pszReplaced, replaced) == NO_ERROR && replaced.exists &&
                         S_ISREG(replaced.st.st_mode);
  mode = replacing ? replaced.st.st_mode & 07777 : guessed_mode(fd);
  if (fchmod(fd, mode) != 0) return error_from_errno(errno);
  return NO_ERROR;
}

APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, void* pInfo, ULONG cbInfoBuf) {
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (pInfo == nullptr || cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  struct stat st;
  if (fstat(fd, &st) != 0) return error_from_errno(errno);
  FILESTATUS3 status;
  if (const APIRET rc = status_from_stat(st, status); rc != NO_ERROR) return rc;
  memcpy(pInfo, &status, sizeof status);
  return NO_ERROR;
}

APIRET DosQueryPathInfo(const char* pszPathName, ULONG ulInfoLevel, void* pInfoBuf, ULONG cbInfoBuf) {
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (pInfoBuf == nullptr || cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszPathName, path); rc != NO_ERROR) return rc;
  struct stat st;
  if (path.leaf[0] == '\0') {
    // The path names a directory by its separators alone ("" or "A\").
    if (fstatat(path.dirFd, ".", &st, 0) != 0) return error_from_errno(errno);
  } else if (!path.exists) {
    return ERROR_FILE_NOT_FOUND;
  } else {
    st = path.st;
  }
  FILESTATUS3 status;
  if (const APIRET rc = status_from_stat(st, status); rc != NO_ERROR) return rc;
  memcpy(pInfoBuf, &status, sizeof status);
  return NO_ERROR;
}

APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, void* pInfo, ULONG cbInfoBuf) {
  if (const APIRET rc = service_enter(SVC_SETFILEINFO, hf, 0); rc != NO_ERROR) return rc;
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (pInfo == nullptr || cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  FILESTATUS3 status;
  memcpy(&status, pInfo, sizeof status);
  // A stamp of all zeroes leaves the file's stamp as it is, as on the
  // original platform; any other stamp must be a real date and time, since
  // it comes from the package.
  if (status.fdateLastWrite == 0 && status.ftimeLastWrite == 0) return NO_ERROR;
  if (!fdate_valid(status.fdateLastWrite, status.ftimeLastWrite)) return ERROR_INVALID_PARAMETER;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // access time as it is
  times[1].tv_sec = static_cast<time_t>(platform_fdate_to_time(status.fdateLastWrite, status.ftimeLastWrite));
  times[1].tv_nsec = 0;
  if (futimens(fd, times) != 0) return error_from_errno(errno);
  return NO_ERROR;
}

APIRET DosCreateSymLink(const char* pszTarget, const char* pszLink) {
  if (const APIRET rc = service_enter(SVC_SYMLINK, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  if (pszTarget == nullptr || pszTarget[0] == '\0') return ERROR_INVALID_PARAMETER;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszLink, path); rc != NO_ERROR) return rc;
  if (path.leaf[0] == '\0' || path.dirOnly) return ERROR_ACCESS_DENIED;
  if (symlinkat(pszTarget, path.dirFd, path.leaf) != 0)
    return errno == EEXIST ? ERROR_ALREADY_EXISTS : error_from_errno(errno);
  return NO_ERROR;
}

bool DosSymLinkIs(const char* pszLink, const char* pszTarget) {
  ResolvedPath path;
  if (resolve_path(pszLink, path) != NO_ERROR || !path.exists || !S_ISLNK(path.st.st_mode)) return false;
  char target[4096];
  const size_t n = strlen(pszTarget);
  const ssize_t got = readlinkat(path.dirFd, path.leaf, target, sizeof target);
  return got >= 0 && size_t(got) == n && memcmp(target, pszTarget, n) == 0;
}

namespace {

// The new modification time, the access time left as it is.
void exact_times(int64_t seconds, ULONG nanoseconds, struct timespec* times) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
}

}  // namespace

APIRET DosSetFileModeExact(HFILE hf, ULONG mode) {
  if (const APIRET rc = service_enter(SVC_SETFILEMODE, hf, 0); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  if (mode > 07777) return ERROR_INVALID_PARAMETER;
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return error_from_errno(errno);
  return NO_ERROR;
}

APIRET DosSetFileTimeExact(HFILE hf, int64_t seconds, ULONG nanoseconds) {
  if (const APIRET rc = service_enter(SVC_SETFILEINFO, hf, 0); rc != NO_ERROR) return rc;
  int fd;
  if (!fd_of(hf, &fd)) return ERROR_INVALID_HANDLE;
  if (nanoseconds >= 1000000000u) return ERROR_INVALID_PARAMETER;
  struct timespec times[2];
  exact_times(seconds, nanoseconds, times);
  if (futimens(fd, times) != 0) return error_from_errno(errno);
  return NO_ERROR;
}

APIRET DosSetPathModeExact(const char* pszPath, ULONG mode) {
  if (const APIRET rc = service_enter(SVC_SETFILEMODE, 0, 0); rc != NO_ERROR) return rc;
  if (mode > 07777) return ERROR_INVALID_PARAMETER;
  if (pszPath == nullptr) return ERROR_INVALID_PARAMETER;
  // An empty name is the current directory itself.
  if (pszPath[0] == '\0') return chmod(".", static_cast<mode_t>(mode)) == 0 ? NO_ERROR : error_from_errno(errno);
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
  if (path.leaf[0] == '\0' || !path.exists) return ERROR_FILE_NOT_FOUND;
  // A link has no mode of its own: one at the leaf is refused, not followed.
  if (S_ISLNK(path.st.st_mode)) return ERROR_ACCESS_DENIED;
  // The mode goes to the entry itself, through a descriptor opened without
  // following a link: a link that another program puts in its place after
  // the check above makes the open fail rather than take the change to a
  // file outside the installation. A file or directory is opened for
  // reading (O_NONBLOCK, O_NOCTTY: nothing waits, no terminal is taken);
  // one the user may not read, and any other kind of entry, which an open
  // for reading could wake (a device), get the C library's form that never
  // follows a link at the leaf either.
  const mode_t bits = static_cast<mode_t>(mode);
  if (S_ISREG(path.st.st_mode) || S_ISDIR(path.st.st_mode)) {
    const int kind = S_ISDIR(path.st.st_mode) ? O_DIRECTORY : 0;
    const int fd = openat(path.dirFd, path.leaf, O_RDONLY | kind | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      const int err = fchmod(fd, bits) == 0 ? 0 : errno;
      close(fd);
      return err == 0 ? NO_ERROR : error_from_errno(err);
    }
    if (errno != EACCES) return leaf_error(errno);
  }
  // A link found here is one swapped in since the check (EOPNOTSUPP).
  if (fchmodat(path.dirFd, path.leaf, bits, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == EOPNOTSUPP ? ERROR_ACCESS_DENIED : leaf_error(errno);
  return NO_ERROR;
}

APIRET DosSetPathTimeExact(const char* pszPath, int64_t seconds, ULONG nanoseconds) {
  if (const APIRET rc = service_enter(SVC_SETFILEINFO, 0, 0); rc != NO_ERROR) return rc;
  if (nanoseconds >= 1000000000u) return ERROR_INVALID_PARAMETER;
  if (pszPath == nullptr) return ERROR_INVALID_PARAMETER;
  struct timespec times[2];
  exact_times(seconds, nanoseconds, times);
  // An empty name is the current directory itself.
  if (pszPath[0] == '\0') return utimensat(AT_FDCWD, ".", times, 0) == 0 ? NO_ERROR : error_from_errno(errno);
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
  if (path.leaf[0] == '\0') return ERROR_FILE_NOT_FOUND;
  // A link at the leaf gets the time itself: it is never followed.
  if (utimensat(path.dirFd, path.leaf, times, AT_SYMLINK_NOFOLLOW) != 0) return error_from_errno(errno);
  return NO_ERROR;
}
