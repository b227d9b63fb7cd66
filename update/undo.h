// The way back (docs/undo.md): an update keeps every old version it
// replaces or deletes in the folder _PARVANE.UND of the installation, by a
// second name of the same file (nothing is copied), and records there, before
// each change, what stood under the name: that file, nothing, or the owner,
// mode and time of what keeps its place. `--undo` puts all of it back, in the
// reverse order, and keeps what the user changed since as NAME.parvane-user.
#pragma once

#include <stdint.h>

#include "digest/sha256.h"
#include "package/records.h"
#include "platform/os2.h"

// What the run puts under a name, so that the undo tells the run's version
// from one the user put there later.
enum UndoMade : uint8_t {
  MADE_NOTHING = 0,      // a delete: anything there later is the user's
  MADE_FILE = 1,         // a file of madeSize bytes, madeChecksum (and the digest)
  MADE_LINK = 2,         // a symbolic link
  MADE_NODE = 3,         // a FIFO or device node
  MADE_DIRECTORY = 4,    // a directory
  MADE_SECOND_NAME = 5,  // a second name of the file with the identity recorded
  MADE_ANY_FILE = 6,     // a regular file the package does not describe (a backup)
};
struct UndoNew {
  UndoMade made;
  bool hasDigest;
  uint16_t checksum;
  uint64_t size;  // MADE_FILE
  uint8_t digest[SHA256_DIGEST_SIZE];
  FILEID id;  // MADE_SECOND_NAME
};
// The new file an add or update writes under entry's newName, with the
// info's digest when it has one.
UndoNew undo_new_file(const EntryRecord& entry, const struct ExtensionData* info);
inline UndoNew undo_new(UndoMade made) { return UndoNew{made, false, 0, 0, {}, {}}; }

// Before the apply pass, with the state the installation's directory had
// before the run touched it: a finished undo folder is set aside (it goes
// once this run is complete), the record of a run that was killed is taken
// up again, and with keep a new record begins. Said on the console when a
// folder of that name is not ours.
void undo_begin(bool keep, const PATHEXACT& rootBefore);
// Before the run replaces, deletes or creates what stands under name: the
// file or link there gets a second name in the folder, a directory's state
// is recorded, or the name is recorded as empty. Once per name and run; the
// directory that holds the name has its state recorded first.
void undo_keep(const char* name, const UndoNew& made);
// Before the run changes the owner, mode or time of what stands under name
// and nothing else of it; with stamp, only when what stands there does not
// have the stamp's mode and time already.
void undo_keep_state(const char* name, const struct ExtensionData* stamp = nullptr);
// The record's handle when it holds records not yet on the disk, for a
// write group's flush (they count as flushed from now on); false otherwise.
bool undo_take_flush(HFILE* handle);
// After that flush: the folder's own names on the disk too, before the
// renames that the kept names stand in for.
void undo_sync_folder();
// After the apply pass: the record is complete, and the folder set aside
// goes. The room the kept versions take is said after the report.
void undo_end();
void undo_report();

// The --undo run, once the lock is held and the journal's leftovers are
// cleared: every record carried back, the last first. False when there is
// nothing to undo (said on the console).
bool undo_apply();
// After the lock file is gone: the installation's directory takes the time
// it had before the update.
void undo_root_time();
