// The flushes of the directories whose names an update changes.
#pragma once

// Directory flushes are gathered: a rename, link or deletion asks for the
// directory that holds name to be flushed, and the flushes are made
// together, once per directory, when the pass ends. The data of every file is
// on the disk before its rename (out_commit), so a crash before the flush
// leaves each target with its old or its new version; what the flush adds is
// that the new state survives. Before a name of a user's file is removed,
// the renames and links asked so far are flushed first, so no crash can keep
// the removal and lose the rename that put the new version in place.
void dir_sync_later(const char* name);
// The same for a name that a rename or link has just created.
void dir_sync_created(const char* name);
void dir_sync_before_removal();
void dir_sync_pending();
