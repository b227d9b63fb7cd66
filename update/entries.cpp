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
    output_fold(&h, room, n);
  }
  if (stream_failed()) {
    out_discard();
    return;
  }
  bool passed = output_writer.written == entry.newSize && h == entry.newChecksum && output_digest_matches();
  if (passed && out_commit(entry, entry.newName) && install_temp(entry.newName)) {
    con_message(MSG_SUCCESSFUL);
    run_counters.filesAdded++;
    return;
  }
  if (!passed) out_discard();
  con_message(MSG_ADD_FAILED);
  failure_add(entry.type, entry.newName);
}

namespace {

// The keys of the old versions that failed updates of this run still need,
// as 64-bit hashes (FNV-1a) in an open-addressed table. A run has at most
// 65535 entries, so the table is never more than half full; two names whose
// hashes collide only keep a file that was to be deleted.
constexpr uint32_t NEEDED_SLOTS = 1u << 17;
uint64_t needed[NEEDED_SLOTS];  // 0: empty

uint64_t needed_hash(const char* name) {
  char key[NAME_KEY_SIZE];
  size_t n = name_key(name, key);
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(key[i])) * 1099511628211ull;
  return h == 0 ? 1 : h;
}

// The slot that holds h, or the empty one where it would go.
uint64_t* needed_slot(uint64_t h) {
  uint32_t i = uint32_t(h) & (NEEDED_SLOTS - 1);
  while (needed[i] != 0 && needed[i] != h) i = (i + 1) & (NEEDED_SLOTS - 1);
  return &needed[i];
}

}  // namespace

void needed_old_reset() {
  for (uint64_t& slot : needed) slot = 0;
}

void needed_old_add(const char* name) { *needed_slot(needed_hash(name)) = needed_hash(name); }

bool needed_old_holds(const char* name) { return *needed_slot(needed_hash(name)) != 0; }

// The delete and directory entries report success whatever the system call
// did: a file already gone or a directory already there is what the entry
// asks for, and a second run of an update must not fail on them.
void apply_delete_entry(const EntryRecord& entry) {
  con_message(MSG_DELETING);
  con_text(entry.oldName);
  if (!entry_names_inside(entry)) return;
  if (needed_old_holds(entry.oldName)) {
    con_message(MSG_KEPT);
    failure_add(entry.type, entry.oldName);
    return;
  }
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

void apply_symlink_entry(const EntryRecord& entry, const ExtensionData& link) {
  con_message(MSG_ADDING);
  con_text(entry.newName);
  if (!entry_names_inside(entry)) return;
  // The new link is made under a temporary name beside its place, gets its
  // time there, and takes its name in one rename: whatever stood there, a
  // file or an older link, is replaced at once and never written through.
  bool ok = make_temp_link(entry.newName, link.target);
  if (ok && (link.flags & EXT_HAS_TIME) &&
      DosSetPathTimeExact(tempName, link.mtimeSeconds, link.mtimeNanoseconds) != NO_ERROR) {
    DosDelete(tempName);
    ok = false;
  }
  if (ok && install_temp(entry.newName)) {
    con_message(MSG_SUCCESSFUL);
    run_counters.filesAdded++;
    return;
  }
  con_message(MSG_ADD_FAILED);
  failure_add(ENT_ADD, entry.newName);
}

void apply_set_info_entry(const EntryRecord& entry, const ExtensionData& info) {
  if (!entry_names_inside(entry)) return;
  // An empty name is the installation's directory itself.
  const char* name = entry.newName;
  bool ok = true;
  if (info.flags & EXT_HAS_MODE) ok = DosSetPathModeExact(name, info.mode) == NO_ERROR;
  if (info.flags & EXT_HAS_TIME)
    ok = DosSetPathTimeExact(name, info.mtimeSeconds, info.mtimeNanoseconds) == NO_ERROR && ok;
  if (!ok) failure_add(ENT_ADD, name[0] ? name : ".");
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
