// What the engine asks of the names on disk.
#pragma once

#include "package/records.h"

// Whether a file (not a directory) exists under name.
bool file_exists(const char* name);

// Prints "name refused" (message 5) and lists the name when one of the
// entry's names would reach outside the installation: by its form, or
// through a directory that is a link. A silent entry (a stamp, an owner
// set in place) has printed no line of its own: its refusal stands on a
// line of its own with the name behind it, and is neither printed nor listed
// when an entry before it had its name refused already (a directory
// refused, then its stamp).
bool entry_names_inside(const EntryRecord& entry, bool silent = false);

// For a check: whether the directory that holds name (an entry's file or
// directory to be written) can take new names. One that cannot is said
// once, by the message "Directory cannot be written:" (MSG_DIR_NOT_WRITABLE) and its name ("." for the installation's own) and, on
// a terminal, the reason, and listed; false then, and for it again.
bool check_dir_writable(const char* name);
