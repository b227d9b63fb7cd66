// The OutputWriter through which every file an entry writes is produced, and
// the steps that put a finished temporary file in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "digest/sha256.h"
#include "package/records.h"
#include "platform/os2.h"

// Files are read and written through buffers of this size: large enough that
// the system calls cost little next to the copying (4 KiB buffers made a
// 200 MB update 1.6 times slower).
constexpr uint32_t OUTPUT_BUFFER_SIZE = 65536;

// Sequential buffered writing of the temporary output file. A full buffer is
// written when the next byte arrives, and out_commit writes the rest, so an
// output of exactly one buffer goes to the disk in one write.
struct OutputWriter {
  HFILE handle;
  uint8_t buffer[OUTPUT_BUFFER_SIZE];
  uint32_t bufPos;   // bytes in buffer
  uint32_t written;  // bytes handed to the writer since the reset
  bool failed;       // a write did not take all its bytes
};
extern OutputWriter output_writer;

void out_reset(HFILE handle);
// Room for up to count bytes at the end of the buffer (at least one byte),
// which the caller fills at once; writes the full buffer first.
uint32_t out_reserve(uint32_t count, uint8_t** room);
void out_put_bytes(const uint8_t* data, uint32_t count);
// Writes what is left in the buffer.
void out_flush();

// The SHA-256 of the bytes an entry writes, kept beside its checksum when the
// entry has an EXT_FILE_INFO.
extern Sha256State output_digest;
// Folds n output bytes into the checksum h and, when a digest is kept, into
// output_digest.
void output_fold(uint16_t* h, const uint8_t* data, uint32_t n);
// Whether the output's digest is the entry's new digest (true when the entry
// has none).
bool output_digest_matches();
inline bool out_failed() { return output_writer.failed; }

// Gives the open output file the entry's last-write date and time.
void set_write_time(const EntryRecord& entry);
// Finishes the temporary file: the last write, the entry's time stamp, the
// permission bits of the file under modeOf (or the default for a new file),
// the flush to the disk, the close. On failure the temporary file is removed.
bool out_commit(const EntryRecord& entry, const char* modeOf);
// Closes and removes the temporary file.
void out_discard();

// Whether a file (not a directory) exists under name.
bool file_exists(const char* name);

// Puts the committed temporary file in place as the entry's newName, keeping
// the old version under backupName when one is asked for (and deleting it
// again with PKG_DELETE_BACKUP). When anything fails, the old version stays
// under oldName, the temporary file is removed, and false is returned.
bool replace_with_temp(const EntryRecord& entry, uint16_t flags);
// Renames the committed temporary file over name; false (and the temporary
// file removed) when that fails.
bool install_temp(const char* name);

// The journal of our temporary files (leftovers.cpp): what a run killed at
// the wrong moment leaves of ours, the next run removes.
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

// Directory flushes are gathered: a rename, link or deletion asks for the
// directory that holds name to be flushed, and the flushes are made
// together, once per directory, when the pass ends. The data of every file is
// on the disk before its rename (out_commit), so a crash before the flush
// leaves each target with its old or its new version; what the flush adds is
// that the new state survives. Before a name of a user's file is removed,
// the renames and links asked so far are flushed first, so no crash can keep
// the removal and lose the rename that put the new version in place.
void dir_sync_later(const char* name);
void dir_sync_before_removal();
void dir_sync_pending();

// Prints "name refused" (message 5) and lists the name when one of the
// entry's names would reach outside the installation: by its form, or
// through a directory that is a link.
bool entry_names_inside(const EntryRecord& entry);
