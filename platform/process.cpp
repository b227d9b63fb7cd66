// The program's own module name, its current directory, and the end of the
// process.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/internal.h"

namespace {

// Set by platform_set_module_path; empty: the running executable. A path
// longer than POSIX allows is kept as too long, so the query fails as it
// would for the real one.
char modulePath[PATH_MAX];
bool modulePathTooLong = false;

}  // namespace

void platform_set_module_path(const char* path) {
  const size_t n = path == nullptr ? 0 : strlen(path);
  modulePathTooLong = n >= sizeof modulePath;
  if (modulePathTooLong) return;
  if (n != 0) memcpy(modulePath, path, n);
  modulePath[n] = '\0';
}

APIRET DosQueryModuleName(HMODULE /*hmod*/, ULONG cbName, char* pch) {
  if (pch == nullptr) return ERROR_INVALID_PARAMETER;
  if (modulePathTooLong) return ERROR_FILENAME_EXCED_RANGE;
  char link[PATH_MAX];
  const char* path = modulePath;
  size_t length = strlen(modulePath);
  if (length == 0) {
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link);
    if (n < 0) return platform_detail::error_from_errno(errno);
    if (static_cast<size_t>(n) >= sizeof link) return ERROR_FILENAME_EXCED_RANGE;
    path = link;
    length = static_cast<size_t>(n);
  }
  if (length + 1 > cbName) return ERROR_FILENAME_EXCED_RANGE;
  memcpy(pch, path, length);
  pch[length] = '\0';
  return NO_ERROR;
}

APIRET DosSetCurrentDir(const char* pszDir) {
  if (pszDir == nullptr || pszDir[0] == '\0') return ERROR_PATH_NOT_FOUND;
  if (chdir(pszDir) != 0) {
    const int reason = errno;
    platform_detail::keep_reason(reason);
    return platform_detail::error_from_errno(reason);
  }
  // What the path lookup knew of the directory it left no longer holds.
  platform_forget_directories();
  return NO_ERROR;
}

void DosExit(ULONG /*action*/, ULONG result) {
  // One thread: ending the thread ends the process either way. The status
  // is the low byte of the result code, as a POSIX parent sees it (-2: 254).
  // What the console holds back goes out first.
  platform_detail::console_write_out();
  exit(static_cast<int>(result & 0xFF));
}
