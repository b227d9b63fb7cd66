// Putting a committed temporary file in place, with or without a backup of
// the version it replaces.
#pragma once

#include <stdint.h>

#include "package/records.h"

// Puts the committed temporary file in place as the entry's newName, keeping
// the old version under backupName when one is asked for (and deleting it
// again with PKG_DELETE_BACKUP). When anything fails, the old version stays
// under oldName, the temporary file is removed, and false is returned.
bool replace_with_temp(const EntryRecord& entry, uint16_t flags);
// Renames the committed temporary file over name; false (and the temporary
// file removed) when that fails.
bool install_temp(const char* name);
