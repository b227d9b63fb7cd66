// The program's own module name and the end of the process.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal.h"

namespace {

std::string modulePath;  // set by platform_set_module_path; empty: the running executable

}  // namespace

void platform_set_module_path(const char* path) { modulePath = path == nullptr ? "" : path; }

APIRET DosQueryModuleName(HMODULE /*hmod*/, ULONG cbName, char* pch) {
  if (pch == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path = modulePath;
  if (path.empty()) {
    char link[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link);
    if (n < 0) return platform_detail::error_from_errno(errno);
    if (static_cast<size_t>(n) >= sizeof link) return ERROR_FILENAME_EXCED_RANGE;
    path.assign(link, static_cast<size_t>(n));
  }
  if (path.size() + 1 > cbName) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(pch, path.c_str(), path.size() + 1);
  return NO_ERROR;
}

void DosExit(ULONG /*action*/, ULONG result) {
  // One thread: ending the thread ends the process either way. The status
  // is the low byte of the result code, as a POSIX parent sees it (-2: 254).
  std::exit(static_cast<int>(result & 0xFF));
}
