// The add, delete and directory entries. They take their names exactly as
// stored: no target search, no version check.
#include "console/console.h"
#include "lh5/stream.h"
#include "report/report.h"
#include "update/output.h"
#include "update/update.h"

void apply_add_entry(const EntryRecord& entry) {
  con_message(MSG_ADDING);
  con_text(entry.newName);
  if (!entry_names_inside(entry)) return;
  // The new file is written into a temporary file and takes its name only
  // when it passed its test, so a damaged entry never costs the file that
  // was under that name.
  HFILE temp;
  if (!make_temp_file(entry.newName, &temp)) {
    con_message(MSG_ADD_FAILED);
    failure_add(entry.type, entry.newName);
    return;
  }
  out_reset(temp);
  uint16_t h = 0;
  while (stream_position() < entry.entryEnd && !stream_failed()) {
    uint8_t* room;
    uint32_t n = out_reserve(entry.entryEnd - stream_position(), &room);
    stream_read(room, n);
    h = checksum_block(h, room, n);
  }
  if (stream_failed()) {
    out_discard();
    return;
  }
  bool passed = output_writer.written == entry.newSize && h == entry.newChecksum;
  if (passed && out_commit(entry, entry.newName) && install_temp(entry.newName)) {
    con_message(MSG_SUCCESSFUL);
    run_counters.filesAdded++;
    return;
  }
  if (!passed) out_discard();
  con_message(MSG_ADD_FAILED);
  failure_add(entry.type, entry.newName);
}

// The delete and directory entries report success whatever the system call
// did: a file already gone or a directory already there is what the entry
// asks for, and a second run of an update must not fail on them.
void apply_delete_entry(const EntryRecord& entry) {
  con_message(MSG_DELETING);
  con_text(entry.oldName);
  if (!entry_names_inside(entry)) return;
  dir_sync_before_removal();
  DosDelete(entry.oldName);
  dir_sync_later(entry.oldName);
  con_message(MSG_SUCCESSFUL);
  run_counters.filesDeleted++;
}

void apply_mkdir_entry(const EntryRecord& entry) {
  con_message(MSG_CREATING_DIR);
  con_text(entry.newName);
  if (!entry_names_inside(entry)) return;
  DosCreateDir(entry.newName, nullptr);
  dir_sync_later(entry.newName);
  con_message(MSG_SUCCESSFUL);
  run_counters.dirsAdded++;
}

void apply_rmdir_entry(const EntryRecord& entry) {
  con_message(MSG_DELETING_DIR);
  con_text(entry.oldName);
  if (!entry_names_inside(entry)) return;
  DosDeleteDir(entry.oldName);
  dir_sync_later(entry.oldName);
  con_message(MSG_SUCCESSFUL);
  run_counters.dirsDeleted++;
}
