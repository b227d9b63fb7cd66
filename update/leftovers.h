// The journal of our temporary files (leftovers.cpp): what a run killed at
// the wrong moment leaves of ours, the next run removes.
#pragma once

#include "platform/os2.h"

// Before the apply pass: undoes what the journal of an earlier run records.
void leftovers_remove();
// Records the temporary file open as temp before it takes the name name.
void leftovers_record_temp(HFILE temp, const char* name);
// Records that temp is about to hold the old version of oldName, on its
// way to backupName.
void leftovers_record_backup(const char* temp, const char* oldName, const char* backupName);
// The journal stays for the next run: a record's work is not finished.
void leftovers_keep();
// After the apply pass: the journal goes, its work done.
void leftovers_done();
