// The temporary file of the entry being written: made beside the file it
// will replace, written through the OutputWriter, then committed or
// discarded.
#pragma once

#include <stdint.h>

#include "package/records.h"
#include "platform/os2.h"

// The name of the temporary file of the entry being written: the directory
// part of the file it will replace, then "_UPDTEMP.xxx".
constexpr uint32_t TEMP_NAME_SIZE = NAME_SIZE_MAX + 13;
extern char tempName[TEMP_NAME_SIZE];
// Creates the temporary file in the directory that holds targetName and
// returns its handle: without a name where the file system can (it takes
// one in temp_name_flushed), else under the first free name from
// "_UPDTEMP.AAA" to "_UPDTEMP.ZZZ" (a name that cannot be opened for
// reading is free); false when all are taken or the creation fails. The temporary file lies beside its target, so
// the final rename never crosses file systems, and a run that replaces
// thousands of files spreads its new files over their own directories as a
// copy of the tree would.
bool make_temp_file(const char* targetName, HFILE* handle);
// Records in the journal the first temporary name free now in the
// directory of targetName, for a link that a write group makes later
// (recorded, TEMP_NAME_SIZE bytes, gets the name; *at the record, 0: none),
// so that the group's flush puts the record on the disk before the link.
void temp_link_record(const char* targetName, char* recorded, uint32_t* at);
// Creates a symbolic link to linkTarget under the first free temporary name
// (tempName) in the directory of targetName: the recorded name with its
// record at recordAt when that is still the first free one, else another
// whose record goes to the disk first; false when none could be made.
bool make_temp_link(const char* targetName, const char* linkTarget, const char* recorded, uint32_t recordAt);
// Creates the FIFO or device node of an EXT_SPECIAL (with no permission
// bits) under the first free temporary name in the directory of
// targetName, journalled as a link is; false when none could be made.
bool make_temp_special(const char* targetName, const struct ExtensionData& node);
// Finishes the temporary file: the last write, the entry's time stamp, the
// owner and group of the file under replaced (of its directory when there
// is none), that file's extended attributes, and the permission bits the
// package gives, else that file's (or the default for a new file). The file
// stays open for its group (update/group.h), which flushes it to the disk
// and names it. On failure the temporary file is closed and removed.
bool out_finish(const EntryRecord& entry, const char* replaced);
// Closes and removes the temporary file.
void out_discard();
// Whether the temporary file made last has its name (tempName) on disk: only
// where the file system cannot make a file without a name.
bool temp_is_named();
// Records in the journal of leftovers the first name that temp_name_flushed
// will try for the unnamed temporary file handle, before its flush: the
// record reaches the disk with the file.
void temp_name_record(HFILE handle, const char* targetName);
// Names a flushed temporary file that has no name yet: the first name from
// "_UPDTEMP.AAA" to "_UPDTEMP.ZZZ" beside targetName that no file has, in
// tempName, recorded in the journal of leftovers first (the first name by
// temp_name_record).
bool temp_name_flushed(HFILE handle, const char* targetName);
