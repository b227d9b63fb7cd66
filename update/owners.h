// The owners, groups and extended attributes of what the engine writes, and
// the one line each of what it could not give them.
//
// By default a file takes the owner and group of the file it replaces, or of
// the directory it is made in when it is new; so do directories it makes
// and links. Where the user may not give them (not root) or the file system
// keeps none, the entry still goes through, owned by the user who runs the
// update, and never with a set-user-ID or set-group-ID bit: those are given
// only to a file whose owner and group are the intended ones.
#pragma once

#include <stdint.h>

#include "package/extension.h"
#include "package/records.h"
#include "platform/os2.h"

// The EXT_OWNERSHIP of the entry being handled (its recorded owner and
// attributes), or nullptr; the run control sets it in front of each entry,
// as entry_file_info. With it, what the entry writes gets the recorded
// owner (with OWN_HAS_OWNER) and each recorded attribute, set whole after
// the owner and before the mode. A recorded owner or attribute that could
// not be given makes the entry incomplete: it goes through, and its name is
// listed (owners_outcome).
extern const Ownership* entry_ownership;

// Clears the counts of the run (its start).
void owners_reset();
// Gives the finished temporary file h, which will take the name newName
// and replaces the file under replaced (newName or the file it updates), its
// owner and group, the attributes of the replaced file, and then its mode:
// the one info gives (nullptr or without EXT_HAS_MODE: the replaced file's,
// with its access ACL, else the guess for a new file). False when a step
// failed for another reason than a refused owner or attribute. Whether the
// file got all that entry_ownership records is owners_file_complete's.
bool owners_give_file(HFILE h, const char* replaced, const char* newName, const ExtensionData* info);
bool owners_file_complete();
// Gives the entry name (a directory, a temporary link or node) the owner
// of what stands under replaced (nullptr: of its directory), or the one
// entry_ownership records, and its recorded attributes, and notes a refusal
// under noteName. False when a recorded owner or attribute could not be
// given.
bool owners_give_path(const char* name, const char* replaced, const char* noteName);
// The outcome of an entry that went through: "Successful", its counter
// raised, or, when it did not get all its recorded owner and attributes,
// the line that says so with the counter raised all the same and its name
// listed.
void owners_outcome(uint8_t entryType, const char* name, bool complete, uint16_t* counter);
// An EXT_OWNERSHIP with OWN_IN_PLACE: the owner and attributes given to
// what stands under the entry's name (a file whose contents stay, a
// directory), its mode kept; a failure is listed.
void apply_ownership_entry(const EntryRecord& entry);
// The mode that a stamp gives name: without the set-ID bits when the run
// could not give name its owner.
uint32_t owners_mode_for(const char* name, uint32_t mode);
// One line each, with the count, of the names whose owner could not be set
// and the files that could not keep an attribute; nothing when there are
// none. At the end of a run.
void owners_report();
