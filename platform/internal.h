// What the files of the platform layer share and the engine does not see:
// the translation of POSIX errors into OS/2 result codes, the resolution of
// engine paths, the entry point of every counted service (counts, trace,
// injected failures), the FDATE/FTIME form of a stat record and the console
// descriptor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/os2.h"

namespace platform_detail {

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
// code for EIO. A nonzero errno becomes the reason kept of the last failure
// (DosQueryLastReason); console_error leaves that reason as it was, for
// the console's own writes, which explain nothing about the work.
APIRET error_from_errno(int err, APIRET ioFault = ERROR_GEN_FAILURE);
APIRET console_error(int err, APIRET ioFault);
// Keeps reason as that of the last failure.
void keep_reason(int reason);

// An engine path resolved for a service that acts on its last component:
// the directory that holds it, open, and the component as it stands on disk
// (the exact name, else its first case variant; as given when neither
// exists). Every directory on the way was entered without following a link
// unless the path is absolute (see paths.cpp).
struct ResolvedPath {
  int dirFd = AT_FDCWD;           // AT_FDCWD (the current directory), else owned or lent
  int keptIndex = -1;             // lent by the walks' table (paths.cpp): this entry
  char leaf[CCHMAXPATHCOMP] = {};  // "" when the path names no component
  bool absolute = false;          // from the file system root: links are followed
  bool dirOnly = false;           // the path ended in a separator
  bool exists = false;            // leaf exists; st is the entry itself, never a link's target
  struct stat st = {};
  // The flag that keeps an open or a stat at the leaf from following a link.
  int nofollow() const { return absolute ? 0 : O_NOFOLLOW; }
  ResolvedPath() = default;
  ResolvedPath(const ResolvedPath&) = delete;
  ResolvedPath& operator=(const ResolvedPath&) = delete;
  ~ResolvedPath();
  // Closes or gives back dirFd.
  void release();
};
// Gives back a directory the walks' table lent.
void kept_release(int index);
// NO_ERROR; ERROR_INVALID_NAME (".." or a drive letter, or a link among the
// directories of a relative path); ERROR_PATH_NOT_FOUND (a directory of the
// path is missing or no directory); ERROR_FILENAME_EXCED_RANGE. Without
// lookUpLeaf only the directories are walked: leaf is the last component
// as given and exists is false, for a service that needs the directory
// alone.
APIRET resolve_path(const char* enginePath, ResolvedPath& out, bool lookUpLeaf = true);
// Opens the directory that the whole of enginePath names (O_PATH; AT_FDCWD
// for an empty path), with the errors of resolve_path.
APIRET open_dir_path(const char* enginePath, int* fd);

// What the path lookup keeps of the directories it listed. A service
// that adds a name to a directory or removes one, with success, notes it
// (the directory by its open descriptor, the name as on disk), so the
// listings stay true without reading the directory again. names_changed
// drops them all: after a failed change, whose effect is not known, and
// when a directory itself is renamed or removed (its number could come back
// as another directory's).
void listing_added(int dirFd, const char* name);
void listing_removed(int dirFd, const char* name);
void names_changed();
// Drops the directories that walks keep (paths.cpp), and only them: for a
// service that creates a directory.
void directories_changed();
// Drops the listing when the service returns without having said what it
// changed (done unset): a failed or partial change.
struct NamesChange {
  bool done = false;
  ~NamesChange() {
    if (!done) names_changed();
  }
};

// Refuses what no service takes: a path too long, a ".." component, a drive
// letter. Mapping calls it first.
APIRET check_engine_path(const char* enginePath);

// Every counted service starts here: it counts the call, reports it to the
// trace hook and returns the injected failure of this call, or NO_ERROR.
APIRET service_enter(PlatformService service, HFILE hf, ULONG count);

// The stamps, size and attributes of a stat record in the FILESTATUS3 form.
// Fails with ERROR_INVALID_PARAMETER for a negative size.
APIRET status_from_stat(const struct stat& st, FILESTATUS3& status);

// Whether an FDATE/FTIME pair names a real date and time of its range.
bool fdate_valid(FDATE date, FTIME time);

// Writes all n bytes, going on after interrupted and short writes; returns 0
// or the errno of the failure, with *written the bytes that went out.
int write_all(int fd, const void* data, size_t n, size_t* written);

// The permission bits a new file gets when nothing gives them: 0666 less
// the umask, 0777 less the umask when the open file fd begins with "#!" or
// an ELF header.
mode_t guessed_mode(int fd);

// HFILE to descriptor; false for a value that is no descriptor.
bool fd_of(HFILE hf, int* fd);

// From now on, SIGINT, SIGTERM, SIGHUP and SIGQUIT first write out what the
// console holds back and remove the side files' temporary names, then end
// the program as they would have (console.cpp); a closed console pipe no
// longer ends it.
void handle_ending_signals();
// Removes the temporary names of the side files not yet committed: from a
// signal handler, async-signal-safe (side_files.cpp).
void side_files_remove_from_handler();

// The console write itself, and the write of what the console holds back
// (console.cpp).
APIRET console_write(const void* data, ULONG size);
APIRET console_write_out();
// Code page 437 and UTF-8, for the console and the transcript log: the
// code points of 0x80 to 0xFF; cp written as UTF-8 (returns its length);
// the length of the valid UTF-8 sequence at p (0: none there); a byte
// written as "\xHH" (4).
extern const uint16_t kCp437Upper[128];
size_t put_utf8(unsigned char* out, uint16_t cp);
size_t utf8_sequence(const unsigned char* p, size_t n);
size_t put_escaped(unsigned char* out, unsigned char b);
// Copies a console write to the transcript log, when one is open
// (platform_log_to): packageText as the package's texts are shown.
void log_tee(const unsigned char* bytes, size_t size, bool packageText);

// The signals whose handler writes out what the console holds back: a
// thread that runs beside the engine's own blocks them, so that the
// handler runs where the buffer is filled.
void ending_signals(sigset_t* set);

}  // namespace platform_detail
