// Durable writes made together. Flushing each new file on its own costs one
// journal commit per file, which is most of an update's time when it writes
// thousands of small files. So the finished temporary files of consecutive
// add and update entries wait, open and still without a name, in a group
// (their data already on its way to the disk); when the group closes they
// are flushed together, several flushes in flight at once (DosResetBuffers),
// and only then is each named and renamed into place, in the package's
// order, its console lines printed as its rename lands. The old versions
// the renames replace are freed together after the last rename.
//
// Every promise of the one-at-a-time path holds: a file reaches its name only
// after its data is on the disk, so each target holds its old or its new
// version at every instant and after any crash; a crash before the renames
// leaves nameless files that vanish with the process, and a re-run completes
// the tree. The lines printed meanwhile are held (con_hold) and come out in
// the same order, byte for byte, as without the group.
#pragma once

#include <stdint.h>

#include "package/records.h"
#include "platform/os2.h"

// The group's bounds: entries (each holds a descriptor open) and bytes
// written (what a crash would have to write again, and what waits in the
// page cache for the flush).
constexpr uint32_t GROUP_ENTRIES_MAX = 128;
constexpr uint32_t GROUP_BYTES_MAX = 64u << 20;
// Console text one entry may print before its outcome, at most: two
// messages and two names; the group closes before the held text could
// outgrow the console's hold.
constexpr uint32_t GROUP_TEXT_PER_ENTRY = 1024;

// Closes the group when the entry about to be handled cannot join it: an
// entry of another kind than add or update (a delete, a directory it needs,
// a directory removed), an entry that shares a file name with a pending one
// (the same file, or with PKG_SEARCH_SUBDIRS in the package's flags one of
// the same last name that the search could find), or a group that is full.
void group_before_entry(const EntryRecord& entry, uint16_t flags);

// Closes the group when a file that the entry being handled reads (a
// delta's source) is a pending entry's: it must hold what that entry makes.
// A file that a pending entry is to put its new version under is no reason:
// group_pending_output has that version already.
void group_wait_for(const char* name);
// The finished temporary file of the pending entry that is to put its new
// version under name, open for reading: what name will hold once the group
// lands, its checksums already checked. 0 when no pending entry does.
HFILE group_pending_output(const char* name);
// The same for an entry that stamps name (its mode and time): it also waits
// when name is the directory of a pending file, whose rename would change
// the directory's time again.
void group_wait_for_stamp(const char* name);
// Stamps the pending file that is to take the name name, through its open
// file, and says so (*ok: whether both stamps took); false when no pending
// file takes that name.
bool group_stamp_pending(const char* name, const struct ExtensionData& info, bool* ok);

// Takes the finished temporary file of the output writer (written, stamped,
// its mode set, still open) for entry. Its outcome, and the counter it
// raises, follow when the group closes.
void group_add(const EntryRecord& entry, uint16_t flags, bool named);
// Takes a new symbolic link into the group: it is made under a temporary
// name and renamed into place when the group lands, in the package's order,
// after the journal's record of that name is on the disk with the group's
// flush (one flush for every link of the group, not one each).
void group_add_link(const EntryRecord& entry, const struct ExtensionData& link);

// Makes the pending files durable and puts each in place in order, printing
// the held lines and each outcome; prints what else is held. Nothing happens
// when the group is empty.
void group_close();

// Lists a failed entry's name after the outcomes of the entries before it:
// closes the group first, so the failure list keeps the package's order.
// The reason kept with it is the system's for the last service that failed
// (DosQueryLastReason), taken at the call, before the group's own work.
void entry_failed(uint8_t entryType, const char* name, int reason = DosQueryLastReason());
// The line that says an entry failed: the message, and on a terminal the
// system's reason behind it.
void entry_failure_line(int16_t message);
