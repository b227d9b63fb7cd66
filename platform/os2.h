// The system services the engine calls, under the names and with the calling
// conventions of the OS/2 Control Program and keyboard services it was designed
// for, provided over POSIX. Engine code reaches the system only through this
// header, so the rest of the engine reads like the system it is and another
// platform is another implementation of this file.
//
// Paths are the engine's own: the backslash separates components and becomes
// '/'. An existing component is found without regard to case (the exact name
// first, else the first case-insensitive match in byte order); a component that
// is created keeps the case it is given. A path with a ".." component or a
// drive letter ("X:") is refused with ERROR_INVALID_NAME, whatever the
// service. Symbolic links are never followed in a relative path: one among
// its directories refuses the path with ERROR_INVALID_NAME, and one as its
// last component is acted on as the link itself (opening it fails). A leading
// backslash names the file system root; such a path (the engine's own file)
// is looked up as POSIX does.
//
// Results are the OS/2 ones: NO_ERROR (0) or an ERROR_* code.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t ULONG;
typedef int32_t LONG;
// Sizes and offsets of files, 64 bits wide as in the large-file services
// (FILESTATUS3L, DosSetFilePtrL) of the platform's later versions.
typedef uint64_t ULONGLONG;
typedef uint16_t USHORT;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef char CHAR;
typedef ULONG APIRET;
typedef ULONG HFILE;
typedef ULONG HDIR;
typedef ULONG HMODULE;
typedef USHORT HKBD;

// Result codes.
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_CURRENT_DIRECTORY = 16;
constexpr APIRET ERROR_NOT_SAME_DEVICE = 17;
constexpr APIRET ERROR_NO_MORE_FILES = 18;
constexpr APIRET ERROR_WRITE_PROTECT = 19;   // the file system is mounted read-only
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_LOCK_VIOLATION = 33;    // another process holds the lock
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_NOT_SUPPORTED = 50;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_OPEN_FAILED = 110;      // the open action forbids what was found
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;  // the caller's buffer is too small
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_NO_MORE_SEARCH_HANDLES = 113;  // every handle of HDIR_CREATE is in use
constexpr APIRET ERROR_INVALID_NAME = 123;
constexpr APIRET ERROR_INVALID_LEVEL = 124;    // an information level other than FIL_STANDARD
constexpr APIRET ERROR_NEGATIVE_SEEK = 131;
constexpr APIRET ERROR_SEEK_ON_DEVICE = 132;   // a pipe or terminal has no position
constexpr APIRET ERROR_ALREADY_EXISTS = 183;
constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
constexpr APIRET ERROR_RESOURCE_NOT_FOUND = 5007;

// DosOpen: open actions (fsOpenFlags).
constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;

// DosOpen: open mode (fsOpenMode). POSIX has no share modes: the share bits
// are accepted and have no effect. Every handle is close-on-exec.
constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
constexpr ULONG OPEN_FLAGS_NOINHERIT = 0x0080;
constexpr ULONG OPEN_FLAGS_RANDOMSEQUENTIAL = 0x0300;

// DosOpen action taken (*pulAction).
constexpr ULONG FILE_EXISTED = 1;
constexpr ULONG FILE_CREATED = 2;
constexpr ULONG FILE_TRUNCATED = 3;

// File attributes.
constexpr ULONG FILE_NORMAL = 0x0000;
constexpr ULONG FILE_READONLY = 0x0001;
constexpr ULONG FILE_HIDDEN = 0x0002;
constexpr ULONG FILE_SYSTEM = 0x0004;
constexpr ULONG FILE_DIRECTORY = 0x0010;
constexpr ULONG FILE_ARCHIVED = 0x0020;

// DosSetFilePtr methods.
constexpr ULONG FILE_BEGIN = 0;
constexpr ULONG FILE_CURRENT = 1;
constexpr ULONG FILE_END = 2;

// Find handles and information levels.
constexpr HDIR HDIR_SYSTEM = 1;
constexpr HDIR HDIR_CREATE = 0xFFFFFFFFu;
constexpr ULONG FIL_STANDARD = 1;

// DosExit.
constexpr ULONG EXIT_THREAD = 0;
constexpr ULONG EXIT_PROCESS = 1;

// KbdStringIn.
constexpr USHORT IO_WAIT = 0;
constexpr USHORT IO_NOWAIT = 1;

// The standard handles. Console text goes to handle 2.
constexpr HFILE HF_STDIN = 0;
constexpr HFILE HF_STDOUT = 1;
constexpr HFILE HF_STDERR = 2;

// Longest path the services take, with its NUL, and longest name component.
// A package's name may be as long as a POSIX path (4,095 bytes, the
// longest the system hands back by name), and a temporary name beside it
// a few bytes more: the services walk a path one directory at a time, so
// no system call sees the whole.
constexpr ULONG CCHMAXPATH = 4096 + 16;
constexpr ULONG CCHMAXPATHCOMP = 256;

// FDATE: bits 0-4 day (1-31), 5-8 month (1-12), 9-15 years since 1980.
// FTIME: bits 0-4 seconds / 2 (0-29), 5-10 minutes, 11-15 hours.
// Both are in local time, as the file systems of the original platform keep
// them; 16-bit values in this layout, as the package stores them.
typedef USHORT FDATE;
typedef USHORT FTIME;

struct FILESTATUS3 {
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONGLONG cbFile;       // size in bytes
  ULONGLONG cbFileAlloc;  // bytes allocated on disk
  ULONG attrFile;     // FILE_* attributes
};

struct FILEFINDBUF3 {
  ULONG oNextEntryOffset;  // always 0: one entry per call
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONGLONG cbFile;
  ULONGLONG cbFileAlloc;
  ULONG attrFile;
  UCHAR cchName;                  // length of achName without its NUL
  CHAR achName[CCHMAXPATHCOMP];   // the name as it stands on disk
};

struct STRINGINBUF {
  USHORT cb;     // size of the caller's buffer (the engine passes 80)
  USHORT cchIn;  // characters delivered
};

// --- Files ---------------------------------------------------------------
APIRET DosOpen(const char* pszFileName, HFILE* phf, ULONG* pulAction,
               ULONG cbFile, ULONG ulAttribute, ULONG fsOpenFlags,
               ULONG fsOpenMode, void* peaop2);
// Reads up to cbRead bytes; *pcbActual is what was read (0 at the end).
APIRET DosRead(HFILE hf, void* pBuffer, ULONG cbRead, ULONG* pcbActual);
// Reads up to cbRead bytes at offset ulOffset, leaving the file position as
// it is (pread); counted as SVC_READ. *pcbActual is what was read, less only
// at the end of the file.
APIRET DosReadAt(HFILE hf, ULONGLONG ulOffset, void* pBuffer, ULONG cbRead, ULONG* pcbActual);
// Maps the first size bytes of the open file for reading, for reads at many scattered offsets that then cost no system
// call each. ERROR_NOT_SUPPORTED where the file cannot be mapped (an empty
// file among them, and one larger than the address space holds): the
// caller reads it instead. The file may be closed
// while the view stays; DosUnmapFile ends it.
APIRET DosMapFile(HFILE hf, ULONGLONG size, const void** view);
void DosUnmapFile(const void* view, ULONGLONG size);
// Copies n bytes from a mapped view: ERROR_READ_FAULT where the file no
// longer holds them (another program shrank it, or the disk failed), which
// a plain access would turn into a fatal signal.
APIRET DosCopyMapped(void* to, const void* from, ULONG n);
// Handle 2 is the console (see DosWrite in os2.cpp for the terminal form).
APIRET DosWrite(HFILE hf, const void* pBuffer, ULONG cbWrite, ULONG* pcbActual);
// Offsets and positions are 32-bit: FILE_BEGIN takes ib as an unsigned
// offset, so files up to 4 GiB - 1 are reached; a position that does not fit
// in 32 bits is refused with ERROR_NEGATIVE_SEEK.
APIRET DosSetFilePtr(HFILE hf, LONG ib, ULONG method, ULONG* ibActual);
APIRET DosClose(HFILE hf);
APIRET DosDelete(const char* pszFile);
// Renames a file or directory; fails with ERROR_ACCESS_DENIED when the new
// name exists (as on the original platform), ERROR_NOT_SAME_DEVICE across
// file systems.
APIRET DosMove(const char* pszOld, const char* pszNew);
APIRET DosCreateDir(const char* pszDirName, void* peaop2);
APIRET DosDeleteDir(const char* pszDir);
APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, void* pInfo, ULONG cbInfoBuf);
// The FILESTATUS3 of the entry under a name: a link is reported as itself,
// with FILE_SYSTEM, like every entry that is neither a file nor a directory.
APIRET DosQueryPathInfo(const char* pszPathName, ULONG ulInfoLevel, void* pInfoBuf, ULONG cbInfoBuf);
// Sets the open file's last-write stamp (futimens); the other stamps are
// accepted as queried.
APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, void* pInfo, ULONG cbInfoBuf);
// Flushes the file's data to the disk (fsync). For HF_STDERR: writes out
// what the console holds back when it is no terminal (platform/console.cpp).
APIRET DosResetBuffer(HFILE hf);
// Flushes the data of count files to the disk together, each outcome in
// results: each file by an fsync of its own, several at a time on a few
// threads, so that the device serves them together. One file alone is
// flushed as DosResetBuffer does. Each file counts as a call of SVC_FSYNC,
// and an injected failure fails that file alone.
void DosResetBuffers(const HFILE* handles, ULONG count, APIRET* results);
// Starts writing the file's data to the disk without waiting for it
// (sync_file_range), so that a later DosResetBuffer finds it written. It
// promises nothing: where the system cannot, it does nothing. Not counted
// among the services, since no outcome depends on it.
void DosStartWrite(HFILE hf);

// --- Services the original platform did not need --------------------------
// Safe replacement needs three things that OS/2's services did not offer.
// Renames pszOld over pszNew in one atomic step, replacing a file there.
// The file it replaces (and one that DosDelete deletes) may stay open,
// nameless, its space still taken, until DosReleaseReplaced frees it.
APIRET DosReplace(const char* pszOld, const char* pszNew);
// Frees the files that DosReplace and DosDelete held open, on a few
// threads: what they took of the disk is free when it returns.
void DosReleaseReplaced();
// Gives the existing file a second name (a hard link); fails when the new
// name exists or the file system has no links.
APIRET DosLink(const char* pszExisting, const char* pszNew);
// Creates a file with no name in the directory that holds pszName, open for
// reading and writing; it vanishes with its last handle unless
// DosLinkHandle names it. ERROR_NOT_SUPPORTED where the file system cannot
// make one: the caller then creates a named file.
APIRET DosOpenUnnamed(const char* pszName, HFILE* phf);
// Gives a file made by DosOpenUnnamed the name pszNew; fails when the name
// exists. A temporary file so made has no name while it is written, so a run
// that is killed leaves nothing behind.
APIRET DosLinkHandle(HFILE hf, const char* pszNew);
// Flushes the directory that holds pszPath to the disk, so that renames and
// creations in it survive a crash.
APIRET DosSyncDir(const char* pszPath);
// Swaps what two existing names name, in one atomic step (renameat2 with
// RENAME_EXCHANGE); ERROR_NOT_SUPPORTED where the file system cannot.
APIRET DosExchange(const char* pszA, const char* pszB);
// The identity of a file, the same under every name it has.
struct FILEID {
  uint64_t device;
  uint64_t inode;
};
// The identity of an open file, and of the entry under a name (of a link
// itself, never of what it points to).
APIRET DosQueryFileId(HFILE hf, FILEID* pId);
APIRET DosQueryPathId(const char* pszPath, FILEID* pId);
// What tells one state of a regular file from another without reading it,
// as make, rsync and git trust it: its identity, size, and modification and
// change times to the nanosecond. Every write, truncation, rename, link,
// change of mode or of times gives the file a new change time from the
// system's clock, which no program can set back.
struct FILESTATE {
  FILEID id;
  uint64_t size;
  int64_t mtimeSeconds;
  int64_t ctimeSeconds;
  ULONG mtimeNanoseconds;
  ULONG ctimeNanoseconds;
  // The file's last change lies far enough before the query that any later
  // change gets another change time: its file system keeps times finer than
  // a millisecond (FAT's, exFAT's and second-grained times can give two
  // changes the same one), and the clock has moved on by more than its step
  // since. A content read after a settled query is that state's content.
  bool settled;
  // The names the file has (hard links); no part of the state compared.
  uint64_t links;
};
// Whether two states are the same (settled aside).
bool DosSameFileState(const FILESTATE& a, const FILESTATE& b);
// The state of an open file, and of the regular file under a name (a link
// there is not one: ERROR_ACCESS_DENIED, as for every other kind).
APIRET DosQueryFileState(HFILE hf, FILESTATE* pState);
APIRET DosQueryPathState(const char* pszPath, FILESTATE* pState);
// Takes an exclusive lock on the directory pszDir ("" for the current one)
// that lasts until DosUnlockDir, the next DosLockDir or the end of the
// process: a lock (flock) on the file "_PARVANE.LCK" in it, created when
// missing (never through a link) with mode 0600, 0660 where the directory's
// group may write it, and opened for writing, so that only those who may
// change the directory can hold it. DosUnlockDir removes the file, still
// holding the lock; a lock taken on a file whose name is gone meanwhile is
// taken again. ERROR_LOCK_VIOLATION when another process holds it; NO_ERROR
// also where no lock file can be had (a read-only file system, a lock file
// this user may not write), since nothing better is to be had there.
APIRET DosLockDir(const char* pszDir);
APIRET DosUnlockDir();
// Whether an open file can have been written only by the user the process
// runs as or by root: a regular file owned by one of them that neither its
// group nor others may write. NO_ERROR when it is, else ERROR_ACCESS_DENIED.
APIRET DosQueryFilePrivate(HFILE hf);
// Whether the entry under a name (a link itself, never what it points to)
// is a regular file, a symbolic link, a FIFO or a device node owned by the user the process runs
// as: NO_ERROR, ERROR_ACCESS_DENIED, or the error of the lookup.
APIRET DosQueryPathOwned(const char* pszPath);
// Sets the permission bits of an open file that is about to take the name
// pszReplaced: the bits of the file under that name if there is one, else
// 0666 less the umask, or 0777 less the umask when the file begins with "#!"
// or an ELF header.
APIRET DosSetFileMode(HFILE hf, const char* pszReplaced);

// Symbolic links, exact permission bits and times to the nanosecond, which
// the original platform did not have. Like every service, they never pass
// a symbolic link among the directories of a relative name, so no link
// leads them anywhere else.
// Creates a symbolic link pszLink whose target is pszTarget as it stands;
// ERROR_ALREADY_EXISTS when the name exists (a dangling link too), which
// tells a taken name from a directory that cannot be written.
APIRET DosCreateSymLink(const char* pszTarget, const char* pszLink);
// Whether the entry under pszLink is a symbolic link to pszTarget, as it
// stands (not counted: it changes nothing).
bool DosSymLinkIs(const char* pszLink, const char* pszTarget);
// Sets the permission bits (07777) of an open file, or of a file or
// directory by name (a link in the last place is refused, not followed).
APIRET DosSetFileModeExact(HFILE hf, ULONG mode);
APIRET DosSetPathModeExact(const char* pszPath, ULONG mode);
// Sets the modification time, seconds since 1970-01-01 UTC and
// nanoseconds, of an open file, or by name (a link in the last place gets
// the time itself).
APIRET DosSetFileTimeExact(HFILE hf, int64_t seconds, ULONG nanoseconds);
APIRET DosSetPathTimeExact(const char* pszPath, int64_t seconds, ULONG nanoseconds);

// --- Owners and extended attributes -------------------------------------------
// A file the engine writes is a new file renamed over the old one: without
// these it would belong to whoever runs the update and lose the old file's
// attributes. They act on the temporary file (or link) before its rename, so
// its name never holds the new content with another owner.
//
// What a temporary file takes over from the entry it will replace, as
// DosSetFileLike found it.
struct FILELIKE {
  ULONG uid;          // the owner the file was to be given
  ULONG gid;          // and its group
  ULONG mode;         // the replaced regular file's permission bits, else the
                      // guess of DosSetFileMode for a new file (set by nobody here)
  bool ownerSet;      // the file has that owner and group
  bool attrsFailed;   // an attribute of the replaced file could not be copied
                      // (not permitted, or another failure); one the file
                      // system does not support counts as kept
};
// DosSetFileLike: the owner in *pLike (uid, gid) is the one to give, not the
// inherited one.
constexpr ULONG LIKE_OWNER_GIVEN = 0x01;
// DosSetFileLike: the replaced file's access ACL is copied too (the file
// also takes its permission bits, of which the ACL is the partner).
constexpr ULONG LIKE_ACL = 0x02;
// DosSetFileLike: the mode is wanted (FILELIKE's mode; else it is 0).
constexpr ULONG LIKE_MODE = 0x04;
// Gives the open file hf, about to take the name pszReplaced, the owner and
// group of the regular file under that name, else those of the directory
// that holds the name (or the ones given), and copies to it the extended
// attributes of the regular file under the name, except those that describe
// the old file and not a new one: security.capability (the new version is
// privileged only when the package says so), the integrity hashes
// security.ima and security.evm, and the ACLs (the access ACL with
// LIKE_ACL). The owner is set first, since a change of owner clears a
// capability. Setting the owner fails silently when the user may not give
// it or the file system has none (ownerSet false); its mode is left alone:
// *pLike says what it should be, and the caller sets it last. SVC_SETOWNER.
APIRET DosSetFileLike(HFILE hf, const char* pszReplaced, ULONG fl, FILELIKE* pLike);
// Gives the entry pszPath itself (a directory just made, a temporary link;
// never followed) the owner and group of the entry under pszReplaced when
// there is one (nullptr: none), else those of the directory that holds
// pszPath. *pfSet false when the user may not give them or the file system
// has none; that is no failure. SVC_SETOWNER.
APIRET DosSetPathOwnerLike(const char* pszPath, const char* pszReplaced, bool* pfSet);
// What stands under a name, as the undo of an update records it before the
// run changes it (the entry itself, never a link's target): its kind, its
// permission bits, owner, group and exact modification time, its size and
// identity.
enum PathKind : uint8_t { PATH_FILE = 1, PATH_DIRECTORY, PATH_LINK, PATH_OTHER };
struct PATHEXACT {
  PathKind kind;
  ULONG mode;  // 07777
  ULONG uid;
  ULONG gid;
  int64_t mtimeSeconds;
  ULONG mtimeNanoseconds;
  uint64_t size;
  FILEID id;
};
// ERROR_FILE_NOT_FOUND when nothing stands there; not counted (it changes
// nothing).
APIRET DosQueryPathExact(const char* pszPath, PATHEXACT* pInfo);
// Gives the entry pszPath itself (never followed) the owner uid and group
// gid, as a package records them; *pfSet as above. A change of owner clears
// the set-user-ID and set-group-ID bits of a file: an entry that had them
// gets them back, as it is now the owner's the package says. SVC_SETOWNER.
APIRET DosSetPathOwner(const char* pszPath, ULONG uid, ULONG gid, bool* pfSet);
// Sets the extended attribute pszName to the cbValue bytes at pValue, whole,
// on the open file hf or on the entry pszPath itself (a link in the last
// place is never followed). SVC_SETOWNER.
APIRET DosSetFileAttr(HFILE hf, const char* pszName, const void* pValue, ULONG cbValue);
APIRET DosSetPathAttr(const char* pszPath, const char* pszName, const void* pValue, ULONG cbValue);
// Creates the FIFO or device node pszPath (type SPECIAL_*, device numbers
// for a device) with no permission bits: nobody opens it before its owner
// and mode are set. ERROR_ALREADY_EXISTS when the name exists, as
// DosCreateSymLink. SVC_SYMLINK.
APIRET DosCreateSpecial(const char* pszPath, ULONG type, ULONG major, ULONG minor);

// --- Why a service failed ----------------------------------------------------
// The result codes say what failed, not why: a refused write and a
// read-only file system are both ERROR_ACCESS_DENIED. The platform keeps the
// system's reason (the POSIX errno) of the last service that failed, the
// console's own writes aside, so that a failure can be explained where a
// person reads it and kept with the failure for a report. An injected
// failure (platform_fail_call) has the reason of the result it gives:
// EIO, ENOSPC or EACCES.
int DosQueryLastReason();
// Forgets the reason kept (0: none), before a step whose failure is to be
// explained.
void DosClearLastReason();
// The reason as a short English text ("Permission denied"); "" for 0 and
// "System error" for a reason the table does not name.
const char* DosReasonText(int reason);
// Whether names can be created in the directory pszDir ("" for the current
// one): ERROR_WRITE_PROTECT when its file system is mounted read-only, which
// no access right overrides (root included), ERROR_ACCESS_DENIED when the
// user may not write and enter it, else NO_ERROR or the error of the walk.
// It changes nothing.
APIRET DosQueryDirWritable(const char* pszDir);

// --- The helper thread ------------------------------------------------------
// Runs job(arg) on a second thread while the caller goes on, one job at a
// time: a job computes on memory that the caller leaves alone until
// DosWaitHelper returns, and calls no service. DosRunHelper first waits for
// the job before. Where no thread can be started, the job runs at once on
// the calling thread.
void DosRunHelper(void (*job)(void* arg), void* arg);
void DosWaitHelper();

// --- Directory enumeration ------------------------------------------------
// The last component of the pattern may hold '*' and '?'; "*.*" matches every
// name; matching ignores case. ulAttribute is a may-have filter: normal files
// always match, directories only with FILE_DIRECTORY. Other kinds (fifo,
// socket, device, every symbolic link) count as system files and never
// match. Entries come in byte order of their names. With *phdir ==
// HDIR_CREATE a new handle is returned; HDIR_SYSTEM is the one shared handle,
// and a new search on it ends the previous one.
APIRET DosFindFirst(const char* pszFileSpec, HDIR* phdir, ULONG ulAttribute,
                    void* pfindbuf, ULONG cbBuf, ULONG* pcFileNames,
                    ULONG ulInfoLevel);
APIRET DosFindNext(HDIR hDir, void* pfindbuf, ULONG cbfindbuf, ULONG* pcFilenames);
APIRET DosFindClose(HDIR hDir);

// --- Module, resources, process -------------------------------------------
APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, char* pch);
APIRET DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, void** ppb);
APIRET DosQueryResourceSize(HMODULE hmod, ULONG idType, ULONG idName, ULONG* pulsize);
APIRET DosFreeResource(void* pb);
[[noreturn]] void DosExit(ULONG action, ULONG result);
// Makes pszDir (a path of the system, not of the package: relative to the
// current directory or absolute, links followed as a shell's cd follows
// them) the current directory, which every relative name is walked from
// afterwards. ERROR_PATH_NOT_FOUND (or the error of its reason: ENOTDIR,
// EACCES, ...) when it is missing or no directory the process may enter;
// the current directory is then unchanged.
APIRET DosSetCurrentDir(const char* pszDir);

// Writes text of the package (a title, a name) to the console, handle 2:
// the bytes as they are, except on a terminal, where valid UTF-8 is shown as
// such and other text as code page 437, control bytes escaped as "\xHH".
APIRET DosWriteText(HFILE hf, const void* pBuffer, ULONG cbWrite, ULONG* pcbActual);

// Writes an engine text to the console only when it is a terminal: what the
// person watching is told beside the lines of the transcript (why an entry
// failed, what to do about a damaged file). A redirected transcript never
// holds it.
APIRET DosWriteTerminalNote(HFILE hf, const void* pBuffer, ULONG cbWrite);

// --- Keyboard ---------------------------------------------------------------
// Shows the prompt (code page 437) on the terminal that KbdStringIn reads
// from, when it reads from one; nothing otherwise, so that a redirected
// transcript stays as it is.
APIRET KbdShowPrompt(const char* pszPrompt);
// One line from standard input, at most psib->cb characters, the line end not
// part of it: reading stops at the line end, at the end of the input, or
// once cb characters are in. Echo is off while a terminal line is typed, and
// the line break after it is echoed to that terminal, not to the console.
APIRET KbdStringIn(char* pch, STRINGINBUF* pchIn, USHORT fsWait, HKBD hkbd);

// --- Resources compiled into the program ------------------------------------
// The program that uses DosGetResource links one object that defines this
// table (the engine: its message resource, made at build time).
struct ResourceEntry {
  ULONG type;
  ULONG id;
  const unsigned char* data;
  ULONG size;
};
extern const ResourceEntry platform_resources[];
extern const ULONG platform_resource_count;

// --- Helpers shared with the package builder ---------------------------------
// Opens an existing file for reading, others allowed to read and write it
// (DosOpen with OPEN_ACCESS_READONLY and OPEN_SHARE_DENYNONE): how the engine
// and the builder open every file that they only read.
APIRET platform_open_read(const char* pszFileName, HFILE* phf);

// A POSIX time as local FDATE/FTIME (2-second resolution; years before 1980
// become 1980-01-01 00:00:00) and back.
void platform_time_to_fdate(int64_t unixTime, FDATE* date, FTIME* time);
int64_t platform_fdate_to_time(FDATE date, FTIME time);
// The same stamp in UTC, whatever the time zone: what the builder writes
// into a package whose extension carries the exact times.
void platform_time_to_fdate_utc(int64_t unixTime, FDATE* date, FTIME* time);
// Walks the directories of an engine path as every service does, without
// looking at its last component: ERROR_INVALID_NAME when the path breaks the
// name rules or one of those directories is a link, else NO_ERROR or the
// error of the walk (a directory missing, ERROR_PATH_NOT_FOUND).
APIRET platform_walk_dirs(const char* pszPath);
// Maps an engine path to a POSIX path, finding existing components without
// regard to case. Returns NO_ERROR, ERROR_INVALID_NAME (".." or a drive
// letter) or ERROR_FILENAME_EXCED_RANGE.
APIRET platform_map_path(const char* pszPath, char* out, size_t outSize);

// --- Files written beside the run: a report, a transcript -------------------
// A file the user names on the command line for the run to write. It is
// made new under a temporary name in the directory of its path (O_EXCL,
// never through a link), and takes the path's name in one rename when it is
// complete: a reader never sees half of it, and a link planted under the
// name is replaced, never written through. The directory is opened at
// creation, so the file lands where the path pointed then.
// (No initializers: the engine keeps them in zeroed memory, not in its
// file.)
struct SideFile {
  int dirFd;
  int fd;
  int error;  // the first write's failure (an errno), kept to the commit
  char leaf[CCHMAXPATHCOMP];
  char temp[CCHMAXPATHCOMP + 16];
};
// 0, or the errno: the directory missing, a directory under the name, no
// room for the temporary name.
int platform_side_create(const char* path, SideFile* f);
void platform_side_write(SideFile* f, const void* data, size_t size);
// Flushes the file to the disk, gives it its name and closes it; 0 or the
// errno of the first failure, the temporary file removed then.
int platform_side_commit(SideFile* f);
// The length of the valid UTF-8 sequence at p (of at most n bytes, n > 0),
// 0 when the bytes there are none: no overlong forms, no surrogates,
// nothing above U+10FFFF.
size_t platform_utf8_length(const unsigned char* p, size_t n);
// Removes the temporary file, the name left as it was.
void platform_side_discard(SideFile* f);
// From now on, every console write (handle 2), the terminal's notes
// included, goes to log too, as UTF-8 text with LF line ends: the engine's
// texts from code page 437, the package's as UTF-8 where they are valid and
// their other bytes and control bytes as "\xHH". nullptr: no log.
void platform_log_to(SideFile* log);
// Ends the log's last line, if open, and writes out what it holds.
void platform_log_end();

// --- Test hooks ----------------------------------------------------------------
// Services whose calls tests count and make fail.
enum PlatformService {
  SVC_OPEN,         // DosOpen
  SVC_UNNAMED,      // DosOpenUnnamed
  SVC_READ,         // DosRead
  SVC_WRITE,        // DosWrite to a file (not the console)
  SVC_CLOSE,        // DosClose
  SVC_DELETE,       // DosDelete
  SVC_MOVE,         // DosMove
  SVC_REPLACE,      // DosReplace
  SVC_EXCHANGE,     // DosExchange
  SVC_LINK,         // DosLink, DosLinkHandle
  SVC_CREATEDIR,    // DosCreateDir
  SVC_DELETEDIR,    // DosDeleteDir
  SVC_FSYNC,        // DosResetBuffer
  SVC_SYNCDIR,      // DosSyncDir
  SVC_SETFILEINFO,  // DosSetFileInfo, DosSetFileTimeExact, DosSetPathTimeExact
  SVC_SETFILEMODE,  // DosSetFileMode, DosSetFileModeExact, DosSetPathModeExact
  SVC_SETFILEPTR,   // DosSetFilePtr
  SVC_FINDFIRST,    // DosFindFirst
  SVC_FINDNEXT,     // DosFindNext
  SVC_SYMLINK,      // DosCreateSymLink, DosCreateSpecial
  SVC_MAP,          // DosMapFile
  SVC_SETOWNER,     // DosSetFileLike, DosSetPathOwnerLike, DosSetPathOwner, DosSet*Attr
  SVC_COUNT
};
// Makes the nth call of the service, counted from now (1 = the next), fail
// with ERROR_WRITE_FAULT (a read or write), ERROR_DISK_FULL (fsync) or
// ERROR_ACCESS_DENIED (the others), without any effect. 0 clears it.
void platform_fail_call(PlatformService service, ULONG nth);
// Makes every call of the service fail with ERROR_NOT_SUPPORTED, without any
// effect, as on a file system that lacks it (hard links, unnamed files, the
// atomic exchange), until it is turned off or the calls are reset.
void platform_make_unsupported(PlatformService service, bool unsupported);
// Calls of the service since the program started or the last reset.
ULONG platform_call_count(PlatformService service);
// Clears every pending failure, every service made unsupported and every
// count, and what the path mapping
// keeps of earlier lookups (for a test that changed files directly).
void platform_reset_calls();
// Forgets the directories that the path lookup keeps open between calls
// and what it knows of the current directory: relative names are walked
// from the current directory, which the services never change. A program
// that changes it calls this before the next service; each run of the
// engine starts and ends with it.
void platform_forget_directories();
// Called before every counted service call, with the handle (or 0) and the
// byte count asked (reads and writes; else 0). nullptr turns it off.
typedef void (*PlatformTraceFn)(PlatformService service, HFILE hf, ULONG count);
void platform_set_trace(PlatformTraceFn fn);
// Overrides what DosQueryModuleName returns (nullptr: /proc/self/exe), so an
// in-process test can run the engine over a file it made.
void platform_set_module_path(const char* path);
// Sends console output (handle 2) to another descriptor (-1: back to 2).
void platform_set_console_fd(int fd);
// Reads KbdStringIn lines from another descriptor (-1: back to 0).
void platform_set_keyboard_fd(int fd);
