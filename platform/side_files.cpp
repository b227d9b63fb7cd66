// Files the user names for a run to write beside its work (a report, a
// transcript log), and the transcript log itself.
//
// Such a file is made new under a temporary name beside its path
// ("NAME.partPID", O_EXCL and O_NOFOLLOW, so nothing planted under that name
// is opened), written, flushed to the disk and renamed onto the path, which
// replaces whatever stands there, a planted link included, without writing
// through it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // renameat
#include <sys/stat.h>
#include <unistd.h>

#include "platform/internal.h"

namespace {

// Appends the decimal digits of v at out[*n], within size.
void put_decimal(char* out, size_t* n, size_t size, unsigned v) {
  char digits[12];
  size_t k = 0;
  do digits[k++] = char('0' + v % 10);
  while ((v /= 10) != 0);
  while (k > 0 && *n + 1 < size) out[(*n)++] = digits[--k];
  out[*n] = 0;
}

// The side files made and not yet committed, whose temporary names a signal
// that ends the run removes: a report and a log at most. The handler reads
// the slots only.
constexpr int SIDE_FILES_MAX = 4;
SideFile* volatile openSides[SIDE_FILES_MAX];

void side_register(SideFile* f) {
  for (SideFile* volatile& slot : openSides)
    if (slot == nullptr) {
      slot = f;
      return;
    }
}

void side_unregister(SideFile* f) {
  for (SideFile* volatile& slot : openSides)
    if (slot == f) slot = nullptr;
}

}  // namespace

void platform_detail::side_files_remove_from_handler() {
  for (SideFile* f : openSides)
    if (f != nullptr && f->dirFd >= 0) unlinkat(f->dirFd, f->temp, 0);
}

int platform_side_create(const char* path, SideFile* f) {
  *f = SideFile{};
  f->dirFd = f->fd = -1;
  size_t length = strlen(path);
  size_t slash = length;
  while (slash > 0 && path[slash - 1] != '/') slash--;
  size_t leafLength = length - slash;
  if (leafLength == 0 || leafLength >= sizeof f->leaf - 16) return leafLength == 0 ? EISDIR : ENAMETOOLONG;
  memcpy(f->leaf, path + slash, leafLength);
  f->leaf[leafLength] = 0;
  if (slash == 0) {
    f->dirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    char dir[4096];
    if (slash >= sizeof dir) return ENAMETOOLONG;
    memcpy(dir, path, slash);
    dir[slash] = 0;
    f->dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (f->dirFd < 0) return errno;
  struct stat st;
  if (fstatat(f->dirFd, f->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    close(f->dirFd);
    f->dirFd = -1;
    return EISDIR;
  }
  // Another temporary file of that name (a run killed before its rename)
  // is never opened: the next free number is taken.
  for (unsigned attempt = 0; attempt < 100; attempt++) {
    size_t n = 0;
    memcpy(f->temp, f->leaf, leafLength);
    n = leafLength;
    memcpy(f->temp + n, ".part", 5);
    n += 5;
    f->temp[n] = 0;
    put_decimal(f->temp, &n, sizeof f->temp, unsigned(getpid()) + attempt);
    // A signal that ends the run before the commit takes the temporary
    // name away with it: the file takes its name only when complete.
    platform_detail::handle_ending_signals();
    f->fd = openat(f->dirFd, f->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f->fd >= 0) {
      side_register(f);
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  close(f->dirFd);
  f->dirFd = -1;
  return err;
}

void platform_side_write(SideFile* f, const void* data, size_t size) {
  if (f->fd < 0 || f->error != 0) return;
  f->error = platform_detail::write_all(f->fd, data, size, nullptr);
}

int platform_side_commit(SideFile* f) {
  if (f->fd < 0) return EBADF;
  side_unregister(f);
  int err = f->error;
  if (err == 0 && fsync(f->fd) != 0) err = errno;
  if (close(f->fd) != 0 && err == 0) err = errno;
  f->fd = -1;
  if (err == 0 && renameat(f->dirFd, f->temp, f->dirFd, f->leaf) != 0) err = errno;
  if (err != 0) unlinkat(f->dirFd, f->temp, 0);
  // The name in its directory is on the disk too.
  if (err == 0) fsync(f->dirFd);
  close(f->dirFd);
  f->dirFd = -1;
  return err;
}

void platform_side_discard(SideFile* f) {
  if (f->fd < 0) return;
  f->error = ECANCELED;
  platform_side_commit(f);
}

size_t platform_utf8_length(const unsigned char* p, size_t n) { return platform_detail::utf8_sequence(p, n); }

// --- The transcript log ------------------------------------------------------

namespace {

SideFile* logFile;
// The converted text, written out when it could not take one more byte's
// longest form, and at the end.
unsigned char logBuffer[4096];
size_t logUsed;
bool logPendingCr;  // a CR was the last byte: the line end it begins is decided by the next
bool logLineOpen;   // the last byte written ends no line

void log_flush() {
  platform_side_write(logFile, logBuffer, logUsed);
  logUsed = 0;
}

void log_put(unsigned char b) { logBuffer[logUsed++] = b; }

}  // namespace

void platform_log_to(SideFile* log) {
  logFile = log;
  logUsed = 0;
  logPendingCr = false;
}

void platform_log_end() {
  if (logFile == nullptr) return;
  // The text ends with a whole line.
  if (logPendingCr || logLineOpen) log_put('\n');
  logPendingCr = logLineOpen = false;
  log_flush();
  logFile = nullptr;
}

void platform_detail::log_tee(const unsigned char* bytes, size_t size, bool packageText) {
  if (logFile == nullptr) return;
  for (size_t i = 0; i < size;) {
    if (sizeof logBuffer - logUsed < 16) log_flush();
    const unsigned char b = bytes[i];
    // CR LF, and a CR alone, end a line with LF.
    if (logPendingCr) {
      logPendingCr = false;
      log_put('\n');
      if (b == '\n' && !packageText) {
        i++;
        continue;
      }
    }
    // A name's control bytes are escaped, whatever they are.
    const bool control = b < 0x20 || b == 0x7F;
    if (packageText && control) {
      logUsed += put_escaped(logBuffer + logUsed, b);
      i++;
      continue;
    }
    if (b == '\r' && !packageText) {
      logPendingCr = true;
      i++;
    } else if (b < 0x80) {
      log_put(b);
      i++;
    } else if (!packageText) {
      // The engine's texts are code page 437.
      logUsed += put_utf8(logBuffer + logUsed, kCp437Upper[b - 0x80]);
      i++;
    } else {
      // A name: its valid UTF-8 as it is, C1 controls and every other byte
      // escaped.
      size_t length = utf8_sequence(bytes + i, size - i);
      if (length != 0 && !(length == 2 && b == 0xC2 && bytes[i + 1] < 0xA0)) {
        memcpy(logBuffer + logUsed, bytes + i, length);
        logUsed += length;
        i += length;
      } else {
        logUsed += put_escaped(logBuffer + logUsed, b);
        i++;
      }
    }
  }
  if (logUsed != 0) logLineOpen = logBuffer[logUsed - 1] != '\n';
}
