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

// Clears the counts of the run (its start).
void owners_reset();
// Gives the finished temporary file h, which will take the name newName
// and replaces the file under replaced (newName or the file it updates), its
// owner and group, the attributes of the replaced file, and then its mode:
// the one info gives (nullptr or without EXT_HAS_MODE: the replaced file's,
// with its access ACL, else the guess for a new file). False when a step
// failed for another reason than a refused owner or attribute.
bool owners_give_file(HFILE h, const char* replaced, const char* newName, const ExtensionData* info);
// Gives the entry name (a directory just made, a temporary link) the owner
// of what stands under replaced (nullptr: of its directory) and notes a
// refusal under noteName.
void owners_give_path(const char* name, const char* replaced, const char* noteName);
// The mode that a stamp gives name: without the set-ID bits when the run
// could not give name its owner.
uint32_t owners_mode_for(const char* name, uint32_t mode);
// One line each, with the count, of the names whose owner could not be set
// and the files that could not keep an attribute; nothing when there are
// none. At the end of a run.
void owners_report();
