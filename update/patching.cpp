// Patching an ENT_UPDATE entry: the patch command stream is applied in one
// forward pass, the old file read through the OldFileReader and the output
// written through the OutputWriter into a temporary file, its checksum
// computed on the way. Only an output whose checksum matches replaces
// anything, and it does so with one atomic rename.
#include <string.h>

#include "console/console.h"
#include "lh5/stream.h"
#include "package/patch.h"
#include "report/report.h"
#include "update/group.h"
#include "update/name_checks.h"
#include "update/output.h"
#include "update/replace.h"
#include "update/temp_file.h"
#include "update/update.h"
#include "update/user_files.h"

namespace {

// Sequential buffered reading of the old file. The size is the one the
// candidate check measured; a read that delivers less than asked marks the
// reader failed.
struct OldFileReader {
  HFILE handle;
  uint64_t size;       // bytes in the old file
  uint64_t consumed;   // bytes delivered: the old position
  uint8_t buffer[OUTPUT_BUFFER_SIZE];
  uint32_t bufPos;     // next byte of buffer; bufEnd means used up
  uint32_t bufEnd;     // bytes in buffer
  bool failed;
};
OldFileReader old_reader;

// Makes at least one byte available; false at the end of the file or on a
// failed read.
bool old_fill() {
  OldFileReader& r = old_reader;
  const uint64_t left = r.size - r.consumed;
  if (r.failed || left == 0) return false;
  ULONG want = left < OUTPUT_BUFFER_SIZE ? ULONG(left) : OUTPUT_BUFFER_SIZE;
  ULONG got = 0;
  if (DosRead(r.handle, r.buffer, want, &got) != NO_ERROR || got != want) {
    r.failed = true;
    return false;
  }
  r.bufPos = 0;
  r.bufEnd = got;
  return true;
}

// Passes over (output == false) or copies count old bytes; false when the old
// file holds fewer.
bool old_take(uint32_t count, uint16_t* h, bool output) {
  OldFileReader& r = old_reader;
  if (count > r.size - r.consumed) return false;
  while (count > 0) {
    if (r.bufPos == r.bufEnd && !old_fill()) return false;
    uint32_t n = r.bufEnd - r.bufPos;
    if (n > count) n = count;
    if (output) {
      output_fold(h, r.buffer + r.bufPos, n);
      out_put_bytes(r.buffer + r.bufPos, n);
    }
    r.bufPos += n;
    r.consumed += n;
    count -= n;
  }
  return true;
}

// Reads count bytes of entry data into the output; the walker has made sure
// that the entry holds them.
void data_to_output(StreamSpan& data, uint32_t count, uint16_t* h) {
  while (count > 0) {
    uint8_t* room;
    uint32_t n = out_reserve(count, &room);
    data.read(room, n);
    output_fold(h, room, n);
    count -= n;
  }
}

// The sink that carries the commands out: old bytes through the
// OldFileReader, data bytes from the entry, the output through the
// OutputWriter with its checksum h. A command stops the walk when it asks
// for more old bytes than the file holds, when a read or a write failed, and
// when the stream failed.
struct PatchApplier {
  uint16_t h;
  static bool go(bool ok) { return ok && !old_reader.failed && !out_failed() && !stream_failed(); }
  bool skip(uint32_t count) { return go(old_take(count, &h, false)); }
  bool copy(uint32_t count) { return go(old_take(count, &h, true)); }
  bool insert(StreamSpan& data, uint32_t count) {
    data_to_output(data, count, &h);
    return go(true);
  }
  bool replace(StreamSpan& data, uint32_t count) {
    data_to_output(data, count, &h);
    return go(old_take(count, &h, false));
  }
};

PatchResult apply_patch(uint32_t entryEnd, uint16_t* h) {
  StreamSpan data{entryEnd};
  PatchApplier applier{*h};
  PatchWalkEnd end = patch_walk(data, applier);
  *h = applier.h;
  if (end == PATCH_WALK_DONE) return PATCH_DONE;
  if (end == PATCH_WALK_STOPPED && (old_reader.failed || out_failed())) return PATCH_IO_FAILED;
  return PATCH_MALFORMED;
}

bool open_old_file(const char* name, uint64_t size) {
  old_reader = {};
  old_reader.size = size;
  return platform_open_read(name, &old_reader.handle) == NO_ERROR;
}

// The patch command stream read forward alongside the old file.
PatchResult apply_patch_commands(const EntryRecord& entry, uint64_t size, uint16_t* h) {
  if (!open_old_file(entry.oldName, size)) return PATCH_IO_FAILED;
  PatchResult result = apply_patch(entry.entryEnd, h);
  DosClose(old_reader.handle);
  return result;
}

}  // namespace

PatchWalkEnd patch_stream_check(uint32_t entryEnd) {
  StreamSpan data{entryEnd};
  PatchCheck check;
  return patch_walk(data, check);
}

// Lists the entry's name, and keeps its old version for the rest of the run.
static void update_failed(const EntryRecord& entry, const char* listed) {
  entry_failed(entry.type, listed);
  needed_old_add(entry.oldName);
}

void apply_update_entry(EntryRecord* entry, uint16_t flags) {
  update_entry_run(entry, flags, apply_patch_commands);
}

void update_entry_run(EntryRecord* entry, uint16_t flags, UpdateDataApplier apply) {
  uint16_t h = 0;
  con_message(MSG_VERIFYING);
  con_text(entry->oldName);
  if (!entry_names_inside(*entry)) {
    needed_old_add(entry->oldName);
    return;
  }
  uint64_t size = 0;
  switch (find_update_target(entry, flags, &size)) {
    case MATCH_NONE:
      con_message(MSG_INVALID_FILE);
      update_failed(*entry, entry->oldName);
      return;
    case MATCH_NEW:
      con_message(MSG_UP_TO_DATE);
      // A file brought to its new version by other means still gets the
      // new version's mode and time, so that the installation ends equal
      // to the vendor's tree.
      if (entry_file_info != nullptr && !stamp_up_to_date(entry->oldName, *entry_file_info)) {
        entry_failed(entry->type, entry->oldName);
        return;
      }
      run_counters.filesUpToDate++;
      return;
    case MATCH_OLD:
      break;
  }
  // The search put the found file's directory in front of the names: they
  // must still stay inside.
  if (!entry_names_inside(*entry)) {
    needed_old_add(entry->oldName);
    return;
  }
  con_message(MSG_UPDATING);
  con_text(entry->newName);

  HFILE temp;
  if (!make_temp_file(entry->newName, &temp)) {
    entry_failure_line(MSG_REPLACE_FAILED);
    update_failed(*entry, entry->newName);
    return;
  }
  out_reset(temp);
  bool named = temp_is_named();
  PatchResult result = apply(*entry, size, &h);
  // A stream that failed while the patch ran lets nothing be replaced; the
  // run stops on it.
  if (stream_failed()) {
    out_discard();
    return;
  }
  // Only the right checksum over the right number of bytes is the new
  // version. It goes to the disk, and into place, with its group; the
  // outcome is printed then.
  if (result == PATCH_DONE && h == entry->newChecksum && output_writer.written == entry->newSize &&
      output_digest_matches()) {
    // The file replaced gives the owner, the attributes and, unless the
    // package gives it, the mode: the one under the new name, else the old
    // version.
    const char* replaced = file_exists(entry->newName) ? entry->newName : entry->oldName;
    if (out_finish(*entry, replaced)) {
      group_add(*entry, flags, named);
      return;
    }
    entry_failure_line(MSG_REPLACE_FAILED);
  } else {
    out_discard();
    if (result == PATCH_IO_FAILED) entry_failure_line(MSG_REPLACE_FAILED);
    else con_message(MSG_CORRUPT);
  }
  update_failed(*entry, entry->newName);
}
