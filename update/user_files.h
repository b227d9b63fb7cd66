// What an update does with a file that is not a version the vendor shipped:
// with the package's digests (an EXT_FILE_INFO in front of the entry), such
// a file is the user's, and no entry destroys it without a copy. A delete
// keeps it; an add keeps it under a name beside it before the new version
// takes its place. A file that already is the new version is not written
// again, and only gets the new version's mode and time. Packages without
// the digests keep the base format's rules.
#pragma once

#include "package/extension.h"
#include "package/records.h"

// What a delete whose info carries the old version's digest finds under
// its name.
enum DeleteTarget : uint8_t {
  DELETE_VENDORS,  // the old version, nothing, or a directory (the delete's
                   // own rules decide): carried out as without the info
  DELETE_DONE,     // the new version the info names: the file that takes a
                   // name differing in case only, found under the old name
                   // on a second run; it stays, and the delete is done
  DELETE_USERS,    // anything else: a file whose contents differ, one that
                   // cannot be read, a link put in the file's place
};
DeleteTarget delete_target(const char* name, const ExtensionData& info);

// What an add with info finds under its name.
enum AddTarget : uint8_t {
  ADD_FREE,        // nothing, a link or a directory, or a configuration
                   // file in its old version: the add's own rules
  ADD_UP_TO_DATE,  // a file in the new version: nothing to write
  ADD_USERS_FILE,  // a file in any other version: the user's
};
AddTarget add_target(const EntryRecord& entry, const ExtensionData& info);

// Keeps the user's file under name beside it, as name + ".parvane-user"
// (or "-2" to "-9" behind that when the name is taken by another file),
// before the new version replaces name: a second name of the same file where
// the file system has hard links, else a rename. A name already taken is
// never overwritten; one that already is a second name of this file (a run
// killed after making it) is taken as the copy. The name made, or used, goes
// to kept (a name field's room); false when there is none to make, and the
// file stays as it is.
bool keep_users_file(const char* name, char* kept);

// Where the new version of a configuration file (EXT_CONFIG_FILE) goes
// when the user changed the file, which stays: name + ".parvane-new" (or
// "-2" to "-9" behind that when the name is taken by another file), into
// beside (a name field's room). *upToDate when that name holds the new
// version already (a second run). False when there is no such name.
bool config_new_name(const EntryRecord& entry, const ExtensionData& info, char* beside, bool* upToDate);

// Gives a file already in its new version the owner and attributes the
// package records (entry_ownership), then the mode and time the info has
// (each only when given); false when the system refused one.
bool stamp_up_to_date(const char* name, const ExtensionData& info);
