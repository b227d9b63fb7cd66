// What the engine asks of the names on disk.
#pragma once

#include "package/records.h"

// Whether a file (not a directory) exists under name.
bool file_exists(const char* name);

// Prints "name refused" (message 5) and lists the name when one of the
// entry's names would reach outside the installation: by its form, or
// through a directory that is a link.
bool entry_names_inside(const EntryRecord& entry);
