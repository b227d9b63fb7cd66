// The temporary file of the entry being written: made beside the file it
// will replace, written through the OutputWriter, then committed or
// discarded.
#pragma once

#include <stdint.h>

#include "package/records.h"
#include "platform/os2.h"

// The name of the temporary file of the entry being written: the directory
// part of the file it will replace, then "_UPDTEMP.xxx".
constexpr uint32_t TEMP_NAME_SIZE = NAME_FIELD_SIZE + 13;
extern char tempName[TEMP_NAME_SIZE];
// Finds the first free name from "_UPDTEMP.AAA" to "_UPDTEMP.ZZZ" (a name that
// cannot be opened for reading is free) in the directory that holds
// targetName, creates the file and returns its handle; false when all are
// taken or the creation fails. The temporary file lies beside its target, so
// the final rename never crosses file systems, and a run that replaces
// thousands of files spreads its new files over their own directories as a
// copy of the tree would.
bool make_temp_file(const char* targetName, HFILE* handle);
// Creates a symbolic link to linkTarget under the first free temporary name
// in the directory of targetName; false when none could be made.
bool make_temp_link(const char* targetName, const char* linkTarget);
// Finishes the temporary file: the last write, the entry's time stamp, the
// permission bits of the file under modeOf (or the default for a new file),
// the flush to the disk, the close. On failure the temporary file is removed.
bool out_commit(const EntryRecord& entry, const char* modeOf);
// Closes and removes the temporary file.
void out_discard();
