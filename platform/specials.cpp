// FIFOs and device nodes, which a package of an image's tree carries
// (EXT_SPECIAL). A node is made under a temporary name with no permission
// bits, given its owner, attributes and mode there, and renamed into place,
// as a symbolic link is.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "package/extension.h"
#include "platform/internal.h"

using namespace platform_detail;

APIRET DosCreateSpecial(const char* pszPath, ULONG type, ULONG major, ULONG minor) {
  if (const APIRET rc = service_enter(SVC_SYMLINK, 0, 0); rc != NO_ERROR) return rc;
  NamesChange change;
  const mode_t kind = type == SPECIAL_FIFO ? S_IFIFO : type == SPECIAL_CHAR ? S_IFCHR : type == SPECIAL_BLOCK ? S_IFBLK : 0;
  if (kind == 0) return ERROR_INVALID_PARAMETER;
  ResolvedPath path;
  if (const APIRET rc = resolve_path(pszPath, path); rc != NO_ERROR) return rc;
  if (path.leaf[0] == '\0' || path.dirOnly) return ERROR_ACCESS_DENIED;
  if (mknodat(path.dirFd, path.leaf, kind, kind == S_IFIFO ? 0 : makedev(major, minor)) != 0)
    return errno == EEXIST ? ERROR_ALREADY_EXISTS : error_from_errno(errno);
  return NO_ERROR;
}
