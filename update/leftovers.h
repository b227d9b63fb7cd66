// The journal of our temporary files (leftovers.cpp): what a run killed at
// the wrong moment leaves of ours, the next run removes.
#pragma once

#include "platform/os2.h"

// Before the apply pass: undoes what the journal of an earlier run records.
void leftovers_remove();
// Records the temporary file open as temp before it takes the name name.
void leftovers_record_temp(HFILE temp, const char* name);
// Records the name of a temporary file or link about to be made under it,
// before it is made: the record holds no identity yet.
void leftovers_record_name(const char* name);
// Voids the record leftovers_record_name made last: the name could not be
// made, and what stands under it is another's.
void leftovers_cancel_name();
// Gives the record leftovers_record_name made last the identity of the file
// open as temp, now made under that name.
void leftovers_name_made(HFILE temp);
// Writes the records made since the last flush to the disk, so that they
// are there before the names they record are: once per group of files.
void leftovers_flush();
// The same for a caller that flushes the journal with its own files: the
// journal's handle when it holds records not yet flushed (they count as
// flushed from now on); false when it holds none.
bool leftovers_take_flush(HFILE* handle);
// Records that temp is about to hold the old version of oldName, on its
// way to backupName.
void leftovers_record_backup(const char* temp, const char* oldName, const char* backupName);
// The journal stays for the next run: a record's work is not finished.
void leftovers_keep();
// After the apply pass: the journal goes, its work done.
void leftovers_done();
