// Why the last service failed: the errno it met, kept beside the OS/2
// result code, a short text for each reason a person is likely to meet,
// and the test whether a directory can take new names.
#include <errno.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/internal.h"

namespace {

int lastReason;

// The texts of the reasons an update meets: a few hundred bytes, where the
// C library's whole table would cost the engine several kilobytes.
struct ReasonText {
  int reason;
  const char* text;
};
constexpr ReasonText kReasons[] = {
    {EACCES, "Permission denied"},
    {EPERM, "Operation not permitted"},
    {EROFS, "Read-only file system"},
    {ENOSPC, "No space left on device"},
    {EDQUOT, "Disk quota exceeded"},
    {EIO, "Input/output error"},
    {ENOENT, "No such file or directory"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EEXIST, "File exists"},
    {ENOTEMPTY, "Directory not empty"},
    {EBUSY, "Device or resource busy"},
    {ETXTBSY, "Text file busy"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENAMETOOLONG, "File name too long"},
    {EMFILE, "Too many open files"},
    {ENFILE, "Too many open files in system"},
    {ENOMEM, "Out of memory"},
    {EFBIG, "File too large"},
    {EXDEV, "Cross-device link"},
    {EINVAL, "Invalid argument"},
    {EOPNOTSUPP, "Operation not supported"},
};

}  // namespace

namespace platform_detail {

void keep_reason(int reason) { lastReason = reason; }

}  // namespace platform_detail

int DosQueryLastReason() { return lastReason; }

void DosClearLastReason() { lastReason = 0; }

const char* DosReasonText(int reason) {
  if (reason == 0) return "";
  for (const ReasonText& r : kReasons)
    if (r.reason == reason) return r.text;
  return "System error";
}

APIRET DosQueryDirWritable(const char* pszDir) {
  using namespace platform_detail;
  int fd;
  if (const APIRET rc = open_dir_path(pszDir, &fd); rc != NO_ERROR) return rc;
  // A read-only mount refuses every write whatever the access rights say;
  // root passes the access test below on one.
  struct statvfs fs;
  APIRET rc = NO_ERROR;
  const int got = fd == AT_FDCWD ? statvfs(".", &fs) : fstatvfs(fd, &fs);
  if (got == 0 && (fs.f_flag & ST_RDONLY)) {
    keep_reason(EROFS);
    rc = ERROR_WRITE_PROTECT;
  } else if (faccessat(fd, ".", W_OK | X_OK, 0) != 0) {
    rc = error_from_errno(errno);
  }
  if (fd >= 0) close(fd);
  return rc;
}
