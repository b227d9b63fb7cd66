// The update operations: finding and identifying the file an ENT_UPDATE entry
// patches, patching it through a temporary file, and the add, delete and
// directory entries.
//
// Every file the engine writes is built in a temporary file "_UPDTEMP.xxx"
// beside it, flushed to the disk, and put in place with one
// atomic rename, so a target holds its old or its new version at every
// instant and after any single failure.
#pragma once

#include <stdint.h>

#include "package/checksum.h"
#include "package/extension.h"
#include "package/names.h"
#include "package/patch.h"
#include "package/records.h"
#include "platform/os2.h"

// The EXT_FILE_INFO of the entry being handled (strong digests, mode, exact
// time), or nullptr; the run control sets it in front of each entry. With it,
// a file is a version only when its SHA-256 agrees too, a written file must
// have the new digest, and it gets the mode and the time.
extern const ExtensionData* entry_file_info;
// Whether an EXT_SIZES in front sizes the entry being handled (its sizes in
// the record are then the 64-bit ones, package/large.h): its delta's
// varints are 64 bits wide.
extern bool entry_sized;

// --- FileChecksum --------------------------------------------------------
struct FileChecksum {
  uint16_t checksum;
  uint64_t size;
  bool readable;  // false: the file could not be opened or read whole
  uint8_t digest[SHA256_DIGEST_SIZE];  // SHA-256, computed when asked for
  // With the digest: the file's state as it was opened, of which the
  // checksums are the content when it is settled.
  bool stateKnown;
  FILESTATE state;
};
// The checksum and, with withDigest, the SHA-256 of a file in the same read.
FileChecksum file_checksum(const char* path, bool withDigest = false);
// The same of a file just opened (read from its start), which stays open.
FileChecksum file_checksum_open(HFILE file, bool withDigest);

// --- Old versions already proven -------------------------------------------
// The first pass reads every file to patch whole for its digest, and the
// apply pass would read it again before patching it. A file that the first
// pass proved to be an old version by its digest, and that is in the same
// settled state (FILESTATE) when the apply pass meets it under any name, is
// still that content: the table holds the checksums of such files by their
// state, and the target search takes them from it instead of reading the
// file. Fixed memory: a file the table has no room for is read again. The
// new version's digest is still checked before every rename, so a file that
// changed all the same is never accepted. Only the finding of an old version
// is taken from it; the new version and a wrong file are always read.
// The files the table holds at most: more than packages patch (next.js's
// largest releases patch under 2,000).
constexpr uint32_t PROVEN_OLD_MAX = 3072;
void proven_old_reset();
// Notes sum (with a settled state) as the content of its file.
void proven_old_note(const FileChecksum& sum);
// The checksums noted of the file under path, when it is in the state they
// were noted in.
bool proven_old_find(const char* path, FileChecksum* sum);

// --- Target search -------------------------------------------------------
enum TargetMatch : uint8_t { MATCH_NONE = 0, MATCH_OLD = 1, MATCH_NEW = 2 };

// One entry of a directory enumeration, with the state of the enumeration.
struct FindRecord {
  uint8_t attrib;       // attribute bits; FILE_DIRECTORY marks a directory
  uint16_t writeTime;   // FTIME of the last write
  uint16_t writeDate;   // FDATE of the last write
  uint64_t size;        // bytes
  char name[CCHMAXPATHCOMP];
  uint32_t count;       // entries asked (1) and returned
  HDIR handle;          // the enumeration's search handle
};
// The filter's bit 0x80 asks for a handle of the enumeration's own
// (HDIR_CREATE); without it the shared handle HDIR_SYSTEM is used.
constexpr uint32_t FIND_OWN_HANDLE = 0x80;
bool find_first(uint32_t filter, FindRecord* record, const char* pattern);
bool find_next(FindRecord* record);

// The candidate's checksum and size against the entry's: MATCH_OLD first, so
// equal checksums and sizes count as the old version. *size is the size
// measured.
TargetMatch check_candidate(const EntryRecord& entry, const char* path, uint64_t* size);

// Looks for prefix + name and, with PKG_SEARCH_SUBDIRS in flags, below every
// subdirectory of prefix, depth first. On MATCH_OLD or MATCH_NEW the entry's
// oldName becomes the path found and newName and backupName get the directory
// in front; a backupName that starts with a backslash names a path from the
// installation's root instead and only loses the backslash. *size is the
// found file's size.
TargetMatch locate_target(EntryRecord* entry, uint16_t flags, const char* name,
                          const char* prefix, uint64_t* size);

// The search both passes make for an update entry: locate_target from the
// current directory and, when that finds neither version and the entry moves
// the file to another name, newName as stored: a file already there in its
// new version is up to date, so running an update again after it was
// interrupted (or after it completed) goes through without failures.
TargetMatch find_update_target(EntryRecord* entry, uint16_t flags, uint64_t* size);

// --- Old versions that failed updates still need ---------------------------
// An update that did not succeed leaves its old version in place, and an
// ENT_DELETE of that file later in the run keeps it: a rename is an update
// to the new name and a delete of the old one, and on a full disk the delete
// would otherwise remove the only version left, which a re-run with room
// needs. Names compare by their keys (same_name).
void needed_old_reset();
void needed_old_add(const char* name);
bool needed_old_holds(const char* name);

// --- Names the run has marked ------------------------------------------------
// Besides the old versions failed updates need: the directories the package
// makes (marked by the first pass, so that a delete that finds one of them
// under its name knows it for the package's), the names refused as reaching
// outside the installation (said once), and the directories a check asked
// whether they can be written (asked once). needed_old_reset clears every
// mark.
// The names whose owner the run could not set are marked too, so that no
// later stamp gives them a set-ID bit, and the names the undo has kept.
enum NameMark : uint8_t {
  MARK_NEEDED_OLD, MARK_MADE_DIR, MARK_REFUSED, MARK_WRITABLE, MARK_UNWRITABLE, MARK_OWNER_NOT_SET,
  // What the undo keeps of a name (update/undo.h): what stood there, or only
  // its owner, mode and time; and a name the run emptied.
  MARK_UNDO_KEPT, MARK_UNDO_STATE, MARK_UNDO_EMPTIED
};
void name_mark(NameMark kind, const char* name);
bool name_marked(NameMark kind, const char* name);

// --- Entry operations --------------------------------------------------------
// Each reads the current record, prints its own lines, raises its counter or
// adds to the failure list. Entry data comes from the DecompressedStream,
// which stands right behind the EntryRecord; none reads past entryEnd.
void apply_update_entry(EntryRecord* entry, uint16_t flags);
void apply_add_entry(const EntryRecord& entry);
void apply_delete_entry(const EntryRecord& entry);
void apply_mkdir_entry(const EntryRecord& entry);
void apply_rmdir_entry(const EntryRecord& entry);
// The ENT_EXTENSION entries that act: a symbolic link made or replaced in one
// rename ("Adding" and the name, counted with the added files), and the mode
// and time of an existing file or directory (silent; a failure is listed).
void apply_symlink_entry(const EntryRecord& entry, const ExtensionData& link);
// An EXT_SPECIAL: a FIFO or device node made or replaced as a link is
// ("Adding" and the name, counted with the added files).
void apply_special_entry(const EntryRecord& entry, const ExtensionData& node);
// An EXT_HARDLINK: newName made another name of the file under the link's
// first name, when that file has the size and digest the entry gives
// (update/hardlink.cpp).
void apply_hardlink_entry(const EntryRecord& entry, const ExtensionData& link);
void apply_set_info_entry(const EntryRecord& entry, const ExtensionData& info);
// Each stamp of an EXT_STAMPS list (checked whole by the first pass) as an
// EXT_SET_INFO of its name, in the list's order.
void apply_stamps_entry(const EntryRecord& entry, const ExtensionData& list);
// Gives the installation's directory the time an EXT_SET_INFO of the empty
// name asked for (never its mode: the directory is the user's); called once
// nothing more changes in it.
void apply_top_info();

// How an update's data is carried out, once the target search found the old
// version (its size measured as size): the output goes through the
// OutputWriter, h is the checksum of what was produced.
enum PatchResult { PATCH_DONE, PATCH_MALFORMED, PATCH_IO_FAILED };
using UpdateDataApplier = PatchResult (*)(const EntryRecord& entry, uint64_t size, uint16_t* h);
// The steps of an update around its data: the target search, the temporary
// file, the checksum test and the replacement. apply_update_entry runs it
// with the patch command stream, apply_delta_entry with a delta.
void update_entry_run(EntryRecord* entry, uint16_t flags, UpdateDataApplier apply);

// How an add's data is carried out: the output goes through the
// OutputWriter, h is the checksum of what was produced.
using AddDataWriter = PatchResult (*)(const EntryRecord& entry, uint16_t* h);
// The steps of an add around its data: the temporary file, the test of size
// and checksum, the placement under newName. apply_add_entry runs it with the
// entry's stored bytes, apply_delta_add_entry with a delta.
void add_entry_run(const EntryRecord& entry, AddDataWriter write);

// A delta entry (ENT_EXTENSION of kind EXT_DELTA, package/delta.h): updates
// like ENT_UPDATE. The stream stands behind the extension header.
void apply_delta_entry(EntryRecord* entry, uint16_t flags);
// A delta entry of kind EXT_DELTA_ADD: adds its file like ENT_ADD, made from
// other old files. The stream stands behind the extension header.
void apply_delta_add_entry(const EntryRecord& entry);
// Reads the 6-byte extension header of an ENT_EXTENSION entry and returns
// its kind; 0 for data that is not ours (too short, another magic or
// version), and such an entry is skipped whole.
uint8_t extension_kind_read(uint32_t entryEnd);
// Reads the data of a delta entry of kind (EXT_DELTA or EXT_DELTA_ADD) behind
// its header without acting on it: true when every command stays within its
// segment, its sources and newSize, and the data ends exactly at entryEnd.
bool delta_well_formed(const EntryRecord& entry, uint8_t kind);

// Reads an ENT_UPDATE entry's patch command stream from the DecompressedStream
// without acting on it: PATCH_WALK_DONE when its terminator lies at or
// before entryEnd.
PatchWalkEnd patch_stream_check(uint32_t entryEnd);
