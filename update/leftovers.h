// The journal of our temporary files (leftovers.cpp): what a run killed at
// the wrong moment leaves of ours, the next run removes.
#pragma once

#include "platform/os2.h"

// Before the apply pass: undoes what the journal of an earlier run records.
void leftovers_remove();
// Records the temporary file open as temp before it takes the name name.
void leftovers_record_temp(HFILE temp, const char* name);
// Records the name of a temporary file or link about to be made under it,
// before it is made: the record holds no identity yet. Returns where the
// record is in the journal, for the two calls below; 0 when none was made.
uint32_t leftovers_record_name(const char* name);
// Voids the record at at: the name could not be made, and what stands
// under it is another's.
void leftovers_cancel_name(uint32_t at);
// Gives the record at at the identity of the file or link now made under
// its name.
void leftovers_name_made(uint32_t at, const FILEID& id);
// Writes the records made since the last flush to the disk, so that they
// are there before the names they record are: once per group of files.
void leftovers_flush();
// The same for a caller that flushes the journal with its own files: the
// journal's handle when it holds records not yet flushed (they count as
// flushed from now on); false when it holds none.
bool leftovers_take_flush(HFILE* handle);
// Records that temp is about to hold the old version of oldName, on its
// way to backupName, on the disk before it returns.
void leftovers_record_backup(const char* temp, const char* oldName, const char* backupName);
// The journal stays for the next run: a record's work is not finished.
void leftovers_keep();
// After the apply pass: the journal goes, its work done.
void leftovers_done();
