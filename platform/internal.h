// What the files of the platform layer share and the engine does not see:
// the translation of POSIX errors into OS/2 result codes, the path mapping in
// its string form, the entry point of every counted service (counts, trace,
// injected failures), the FDATE/FTIME form of a stat record and the console
// descriptor.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/os2.h"

namespace platform_detail {

// A POSIX path that the mapping made. Mapping never lengthens a path (each
// separator stays one byte, a case variant is as long as the name it stands
// for), so the room of an engine path holds it.
struct PosixPath {
  char text[CCHMAXPATH] = {};
  size_t length = 0;
  bool viaLink = false;  // a directory component is a symbolic link
  const char* c_str() const { return text; }
  bool empty() const { return length == 0; }
};

// Bytes that grow in the C library's heap, for what a service keeps of a
// size it cannot bound beforehand (a directory's names, a search's entries).
// Growing may move them: what is kept in them is named by offsets.
struct HeapBytes {
  unsigned char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  // Appends n bytes; false, with nothing appended, when memory runs out.
  bool append(const void* bytes, size_t n) {
    if (n > capacity - size) {
      size_t grown = capacity < 4096 ? 4096 : capacity;
      while (grown - size < n) {
        if (grown > SIZE_MAX / 2) return false;
        grown *= 2;
      }
      void* moved = realloc(data, grown);
      if (moved == nullptr) return false;
      data = static_cast<unsigned char*>(moved);
      capacity = grown;
    }
    if (n != 0) memcpy(data + size, bytes, n);
    size += n;
    return true;
  }
  void release() {
    free(data);
    data = nullptr;
    size = capacity = 0;
  }
};

// The OS/2 result for a POSIX errno. Reads and writes pass their own fault
// code for EIO.
APIRET error_from_errno(int err, APIRET ioFault = ERROR_GEN_FAILURE);

// ENOENT as OS/2 tells it: ERROR_FILE_NOT_FOUND when the directory that would
// hold posixPath exists, else ERROR_PATH_NOT_FOUND.
APIRET missing_error(const PosixPath& posixPath);

// The directory that holds posixPath: "." for a bare name, "/" for a name
// in the root.
PosixPath parent_dir(const PosixPath& posixPath);

// platform_map_path into a PosixPath: the POSIX path of an engine path.
APIRET map_path(const char* enginePath, PosixPath& posixPath);

// The name in directory dir (a POSIX path, empty for the current directory)
// that equals name without regard to ASCII case, the first in byte order,
// into variant (CCHMAXPATHCOMP bytes); false when there is none or the
// directory cannot be read.
bool find_case_variant(const char* dir, const char* name, char* variant);
bool equal_ignoring_case(const char* a, const char* b);
char ascii_lower(char c);

// Drops what the path mapping keeps of earlier lookups. Every service that
// creates, renames or removes a name holds a NamesChange, which calls it when
// the service returns, whatever its outcome.
void names_changed();
struct NamesChange {
  bool active = true;
  ~NamesChange() {
    if (active) names_changed();
  }
};

// Refuses what no service takes: a path too long, a ".." component, a drive
// letter. Mapping calls it first.
APIRET check_engine_path(const char* enginePath);

// Every counted service starts here: it counts the call, reports it to the
// trace hook and returns the injected failure of this call, or NO_ERROR.
APIRET service_enter(PlatformService service, HFILE hf, ULONG count);

// The stamps, size and attributes of a stat record in the FILESTATUS3 form.
// Fails with ERROR_INVALID_PARAMETER for a file of 4 GiB or more, whose size
// the 32-bit field cannot hold.
APIRET status_from_stat(const struct stat& st, FILESTATUS3& status);

// Whether an FDATE/FTIME pair names a real date and time of its range.
bool fdate_valid(FDATE date, FTIME time);

// Writes all n bytes, going on after interrupted and short writes; returns 0
// or the errno of the failure, with *written the bytes that went out.
int write_all(int fd, const void* data, size_t n, size_t* written);

// HFILE to descriptor; false for a value that is no descriptor.
bool fd_of(HFILE hf, int* fd);

// The descriptor that handle 2 writes to, and the console write itself.
int console_fd();
APIRET console_write(const void* data, ULONG size);

}  // namespace platform_detail
