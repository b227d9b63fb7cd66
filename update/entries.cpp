// The add, delete and directory entries. They take their names exactly as
// stored: no target search, no version check.
#include <string.h>

#include "console/console.h"
#include "lh5/stream.h"
#include "report/report.h"
#include "update/dir_sync.h"
#include "update/group.h"
#include "update/name_checks.h"
#include "update/output.h"
#include "update/owners.h"
#include "update/replace.h"
#include "update/temp_file.h"
#include "update/undo.h"
#include "update/update.h"
#include "update/user_files.h"

// The stored bytes of an ENT_ADD are the file.
static PatchResult copy_stored_bytes(const EntryRecord& entry, uint16_t* h) {
  while (stream_position() < entry.entryEnd && !stream_failed()) {
    uint8_t* room;
    uint32_t n = out_reserve(entry.entryEnd - stream_position(), &room);
    stream_read(room, n);
    output_fold(h, room, n);
  }
  // A write that failed is out_finish's to find.
  return PATCH_DONE;
}

void apply_add_entry(const EntryRecord& entry) { add_entry_run(entry, copy_stored_bytes); }

// A file found in the add's new version is up to date: it is not written
// again and gets the mode and time alone.
static void add_up_to_date(const EntryRecord& entry, const char* name, const ExtensionData& info) {
  con_message(MSG_UP_TO_DATE);
  if (stamp_up_to_date(name, info)) {
    run_counters.filesUpToDate++;
  } else {
    entry_failed(entry.type, name);
  }
}

// The entry a configuration file's new version is written as, when the
// user changed the file: the add's, under the name beside it.
static EntryRecord besideEntry;

// With the new version's digest an add knows what it finds under its name.
// A file already in the new version is up to date (a second run changes
// nothing). Any other file there is the user's: it is kept beside it first,
// and the add goes on over it; or, for a configuration file, it stays, and
// the new version goes beside it (*target). False when the add ends here.
static bool add_meets_users_file(const EntryRecord& entry, const ExtensionData& info, const EntryRecord** target) {
  char kept[NAME_SIZE_MAX];
  switch (add_target(entry, info)) {
    case ADD_FREE: return true;
    case ADD_UP_TO_DATE: add_up_to_date(entry, entry.newName, info); return false;
    case ADD_USERS_FILE:
      if (info.flags & EXT_CONFIG_FILE) {
        bool upToDate;
        memcpy(&besideEntry, &entry, sizeof besideEntry);
        if (!config_new_name(entry, info, besideEntry.newName, &upToDate)) break;
        con_message(MSG_CONFIG_KEPT);
        con_text(besideEntry.newName);
        run_counters.configKept++;
        if (upToDate) {
          add_up_to_date(entry, besideEntry.newName, info);
          return false;
        }
        *target = &besideEntry;
        return true;
      }
      undo_keep(entry.newName, undo_new_file(entry, &info));
      if (!keep_users_file(entry.newName, kept)) break;
      con_message(MSG_USER_FILE_KEPT);
      con_text(kept);
      return true;
  }
  entry_failure_line(MSG_ADD_FAILED);
  entry_failed(entry.type, entry.newName);
  return false;
}

void add_entry_run(const EntryRecord& added, AddDataWriter write) {
  con_message(MSG_ADDING);
  con_text(added.newName);
  if (!entry_names_inside(added)) return;
  const EntryRecord* target = &added;
  if (entry_file_info != nullptr && !add_meets_users_file(added, *entry_file_info, &target)) return;
  const EntryRecord& entry = *target;
  // The new file is written into a temporary file and takes its name only
  // when it passed its test, so a damaged entry never costs the file that
  // was under that name.
  HFILE temp;
  if (!make_temp_file(entry.newName, &temp)) {
    entry_failure_line(MSG_ADD_FAILED);
    entry_failed(entry.type, entry.newName);
    return;
  }
  out_reset(temp);
  bool named = temp_is_named();
  uint16_t h = 0;
  PatchResult result = write(entry, &h);
  if (stream_failed()) {
    out_discard();
    return;
  }
  bool passed = result == PATCH_DONE && output_writer.written == entry.newSize && h == entry.newChecksum &&
                output_digest_matches();
  // The file goes to the disk, and takes its name, with its group; the
  // outcome is printed then.
  if (passed && out_finish(entry, entry.newName)) {
    group_add(entry, 0, named);
    return;
  }
  if (!passed) out_discard();
  entry_failure_line(MSG_ADD_FAILED);
  entry_failed(entry.type, entry.newName);
}

namespace {

// The names the run has marked, by kind (NameMark), as 64-bit hashes
// (FNV-1a over the kind and the name's key) in an open-addressed table. A
// run has at most 65535 entries, and every kind but MARK_REFUSED marks at
// most one name of an entry for each kind (an update refused keeps its old
// version, a directory made, a directory a check tested, a name whose owner
// could not be set): at most 4 * 65535 names. Refused names have no such
// bound (a list of stamps names hundreds), and they only keep a line from
// being said twice, so they are kept only while the table is at most a
// quarter full: it never fills, and a lookup always ends at an empty slot.
// Two names whose hashes collide only keep a file that was to be deleted,
// or say once what would have been said twice.
constexpr uint32_t MARK_SLOTS = 1u << 19;
constexpr uint32_t MARK_REFUSED_MAX = MARK_SLOTS / 4;
uint64_t marks[MARK_SLOTS];  // 0: empty
uint32_t marksUsed;

uint64_t mark_hash(NameMark kind, const char* name) {
  char key[NAME_KEY_SIZE];
  size_t n = name_key(name, key);
  uint64_t h = (14695981039346656037ull ^ uint8_t(kind)) * 1099511628211ull;
  for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(key[i])) * 1099511628211ull;
  return h == 0 ? 1 : h;
}

// The slot that holds h, or the empty one where it would go.
uint64_t* mark_slot(uint64_t h) {
  uint32_t i = uint32_t(h) & (MARK_SLOTS - 1);
  while (marks[i] != 0 && marks[i] != h) i = (i + 1) & (MARK_SLOTS - 1);
  return &marks[i];
}

}  // namespace

void name_mark(NameMark kind, const char* name) {
  const uint64_t h = mark_hash(kind, name);
  uint64_t* slot = mark_slot(h);
  if (*slot != 0 || (kind == MARK_REFUSED && marksUsed >= MARK_REFUSED_MAX)) return;
  *slot = h;
  marksUsed++;
}

bool name_marked(NameMark kind, const char* name) { return *mark_slot(mark_hash(kind, name)) != 0; }

void needed_old_reset() {
  for (uint64_t& slot : marks) slot = 0;
  marksUsed = 0;
}

void needed_old_add(const char* name) { name_mark(MARK_NEEDED_OLD, name); }

bool needed_old_holds(const char* name) { return name_marked(MARK_NEEDED_OLD, name); }

namespace {

// What stands under a name, as far as the delete and directory entries care;
// NAME_UNKNOWN when the system cannot tell.
enum NameState { NAME_ABSENT, NAME_FILE, NAME_DIRECTORY, NAME_OTHER, NAME_UNKNOWN };

NameState name_state(const char* name) {
  FILESTATUS3 status;
  APIRET rc = DosQueryPathInfo(name, FIL_STANDARD, &status, sizeof status);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return NAME_ABSENT;
  if (rc != NO_ERROR) return NAME_UNKNOWN;
  if (status.attrFile & FILE_DIRECTORY) return NAME_DIRECTORY;
  if (status.attrFile & FILE_SYSTEM) return NAME_OTHER;  // a link, a device, a fifo
  return NAME_FILE;
}

// The end of a delete or directory entry: success when the system call did
// it or the state it asks for is there all the same (a file already gone, a
// directory already there), so that a second run of an update goes through;
// otherwise the failure, with the name listed.
void entry_done(const EntryRecord& entry, const char* name, bool done, int16_t failed, uint16_t* counter) {
  if (!done) {
    entry_failure_line(failed);
    failure_add(entry.type, name, DosQueryLastReason());
    return;
  }
  con_message(MSG_SUCCESSFUL);
  (*counter)++;
}

}  // namespace

// A file is deleted when no file stands under its name afterwards. A
// directory there is the package's own only when the package makes a
// directory under that name (a file that became a directory, on an earlier
// run): then the delete has nothing left to do. Any other directory is the
// user's: it is kept, and the entry fails, since the file it names is not
// what stands there.
void apply_delete_entry(const EntryRecord& entry) {
  con_message(MSG_DELETING);
  con_text(entry.oldName);
  if (!entry_names_inside(entry)) return;
  if (needed_old_holds(entry.oldName)) {
    con_message(MSG_KEPT);
    failure_add(entry.type, entry.oldName);
    return;
  }
  // With the old version's digest, only that version is removed: any other
  // file there is the user's, kept and listed.
  switch (entry_file_info != nullptr ? delete_target(entry.oldName, *entry_file_info) : DELETE_VENDORS) {
    case DELETE_VENDORS: break;
    case DELETE_DONE: entry_done(entry, entry.oldName, true, MSG_DELETE_FAILED, &run_counters.filesDeleted); return;
    case DELETE_USERS:
      con_message(MSG_KEPT_CHANGED);
      failure_add(entry.type, entry.oldName);
      return;
  }
  // A directory under the name (one a run made in its place) is no file
  // this delete removes: the way back keeps nothing of it.
  if (name_state(entry.oldName) != NAME_DIRECTORY) undo_keep(entry.oldName, undo_new(MADE_NOTHING));
  dir_sync_before_removal();
  bool done = DosDelete(entry.oldName) == NO_ERROR;
  if (!done) {
    NameState after = name_state(entry.oldName);
    done = after == NAME_ABSENT || (after == NAME_DIRECTORY && name_marked(MARK_MADE_DIR, entry.oldName));
  }
  dir_sync_later(entry.oldName);
  entry_done(entry, entry.oldName, done, MSG_DELETE_FAILED, &run_counters.filesDeleted);
}

// A directory is created when a directory stands under its name afterwards;
// a file or a link there is not one.
void apply_mkdir_entry(const EntryRecord& entry) {
  con_message(MSG_CREATING_DIR);
  con_text(entry.newName);
  if (!entry_names_inside(entry)) return;
  undo_keep(entry.newName, undo_new(MADE_DIRECTORY));
  const bool made = DosCreateDir(entry.newName, nullptr) == NO_ERROR;
  bool done = made || name_state(entry.newName) == NAME_DIRECTORY;
  dir_sync_later(entry.newName);
  // A new directory belongs to the owner of the one it is made in, or to
  // the one the package records, which a directory already there (made by a
  // run that was stopped) gets too.
  if (!done || (!made && entry_ownership == nullptr))
    return entry_done(entry, entry.newName, done, MSG_MKDIR_FAILED, &run_counters.dirsAdded);
  owners_outcome(entry.type, entry.newName, owners_give_path(entry.newName, nullptr, entry.newName),
                 &run_counters.dirsAdded);
}

// The end of a link or node made under tempName (made: it was): the owner
// of what it replaces, else of its directory, or the recorded one, and the
// recorded attributes; a node's mode, set-ID bits only with its owner; the
// time; then its rename over newName.
static void place_temp_entry(const EntryRecord& entry, const ExtensionData& x, bool made) {
  bool ok = made, complete = true;
  if (ok) complete = owners_give_path(tempName, entry.newName, entry.newName);
  if (ok && x.kind == EXT_SPECIAL) ok = DosSetPathModeExact(tempName, owners_mode_for(entry.newName, x.mode)) == NO_ERROR;
  if (ok && (x.flags & EXT_HAS_TIME)) ok = DosSetPathTimeExact(tempName, x.mtimeSeconds, x.mtimeNanoseconds) == NO_ERROR;
  if (made && !ok) DosDelete(tempName);
  if (ok) undo_keep(entry.newName, undo_new(x.kind == EXT_SPECIAL ? MADE_NODE : MADE_LINK));
  if (ok && install_temp(entry.newName)) return owners_outcome(ENT_ADD, entry.newName, complete, &run_counters.filesAdded);
  entry_failure_line(MSG_ADD_FAILED);
  failure_add(ENT_ADD, entry.newName, DosQueryLastReason());
}

void apply_symlink_entry(const EntryRecord& entry, const ExtensionData& link) {
  // A link whose owner and attributes the package records takes its place
  // at once, while that record is the entry's (as a node does, below), its
  // temporary name recorded on the disk first; any other lands with the
  // write group, in the package's order, and its outcome is printed then.
  const bool now = entry_ownership != nullptr;
  if (now) group_close();
  con_message(MSG_ADDING);
  con_text(entry.newName);
  if (!entry_names_inside(entry)) return;
  // A link that stands there already with the package's target is up to
  // date, as an add that finds its new version: it gets its owner and time
  // alone, so that a second run makes nothing again (and keeps the first
  // run's undo). No pending entry of the group touches the name here.
  if (DosSymLinkIs(entry.newName, link.target)) {
    con_message(MSG_UP_TO_DATE);
    if (stamp_up_to_date(entry.newName, link)) {
      run_counters.filesUpToDate++;
    } else {
      entry_failed(ENT_ADD, entry.newName);
    }
    return;
  }
  if (now) {
    place_temp_entry(entry, link, make_temp_link(entry.newName, link.target, nullptr, 0));
    return;
  }
  group_add_link(entry, link);
}

// A FIFO or device node takes its place as a link does: made under a
// temporary name beside it, with no permission bits until its owner,
// attributes and mode are set, then renamed over newName (never over a
// directory: the rename fails and the entry with it).
void apply_special_entry(const EntryRecord& entry, const ExtensionData& node) {
  group_close();
  con_message(MSG_ADDING);
  con_text(entry.newName);
  if (!entry_names_inside(entry)) return;
  place_temp_entry(entry, node, make_temp_special(entry.newName, node));
}

// The installation's own directory (an empty name) takes its time at the
// very end of the run: the run's own bookkeeping in it (its journal)
// comes and goes until then.
static ExtensionData topInfo;
static bool topInfoPending;
static void set_info_now(const char* name, const ExtensionData& info);

void apply_set_info_entry(const EntryRecord& entry, const ExtensionData& info) {
  if (!entry_names_inside(entry, true)) return;
  if (entry.newName[0] == 0) {
    // The installation's directory is the user's: its mode (who may reach
    // and change the installation) is theirs to choose, whatever the
    // vendor's tree had. It takes the time alone.
    memcpy(&topInfo, &info, sizeof topInfo);
    topInfo.flags = uint16_t(topInfo.flags & ~EXT_HAS_MODE);
    topInfoPending = true;
    return;
  }
  // A file still waiting in the write group takes the stamp on its open
  // file; otherwise the mode and time go to what stands under the name once
  // the files before this entry that it depends on have landed.
  bool ok;
  if (group_stamp_pending(entry.newName, info, &ok)) {
    if (!ok) entry_failed(ENT_ADD, entry.newName);
    return;
  }
  group_wait_for_stamp(entry.newName);
  set_info_now(entry.newName, info);
}

void apply_stamps_entry(const EntryRecord& entry, const ExtensionData& list) {
  StampReader reader;
  stamps_begin(list, &reader);
  static EntryRecord one;
  memcpy(&one, &entry, sizeof one);
  one.oldName[0] = one.backupName[0] = 0;
  ExtensionData info;
  while (stamps_next(&reader, &info) == 1) {
    memcpy(one.newName, reader.name, reader.nameLength + 1);
    apply_set_info_entry(one, info);
  }
}

void apply_top_info() {
  if (!topInfoPending) return;
  topInfoPending = false;
  set_info_now("", topInfo);
}

static void set_info_now(const char* name, const ExtensionData& info) {
  undo_keep_state(name, &info);
  bool ok = true;
  if (info.flags & EXT_HAS_MODE) ok = DosSetPathModeExact(name, owners_mode_for(name, info.mode)) == NO_ERROR;
  if (info.flags & EXT_HAS_TIME)
    ok = DosSetPathTimeExact(name, info.mtimeSeconds, info.mtimeNanoseconds) == NO_ERROR && ok;
  if (!ok) entry_failed(ENT_ADD, name[0] ? name : ".");
}

// Whether the directory found under name is called by another name than
// name's last component: one that differs in case only.
bool found_under_other_case(const char* name) {
  FindRecord found;
  if (!find_first(FILE_DIRECTORY, &found, name)) return false;
  const char* last = name;
  for (const char* c = name; *c; c++)
    if (name_separator(*c) && c[1] != 0) last = c + 1;
  size_t n = strlen(last);
  while (n > 0 && name_separator(last[n - 1])) n--;
  return strncmp(found.name, last, n) != 0 || found.name[n] != 0;
}

// A directory is deleted when no directory stands under its name afterwards
// (a file there has taken its place, on an earlier run). A directory that
// differs from the name in case only is another entry's: the builder writes
// a directory whose name changes case as the deletion of the old name and
// the creation of the new one, and on a second run the new one, full, is
// all the lookup finds.
void apply_rmdir_entry(const EntryRecord& entry) {
  con_message(MSG_DELETING_DIR);
  con_text(entry.oldName);
  if (!entry_names_inside(entry)) return;
  // Only a directory is this entry's to remove: a file that took its place
  // on an earlier run stays, and the way back keeps nothing of it.
  if (name_state(entry.oldName) == NAME_DIRECTORY) undo_keep(entry.oldName, undo_new(MADE_NOTHING));
  bool done = DosDeleteDir(entry.oldName) == NO_ERROR;
  if (!done) {
    NameState after = name_state(entry.oldName);
    done = after == NAME_ABSENT || after == NAME_FILE || after == NAME_OTHER ||
           (after == NAME_DIRECTORY && found_under_other_case(entry.oldName));
  }
  dir_sync_later(entry.oldName);
  entry_done(entry, entry.oldName, done, MSG_RMDIR_FAILED, &run_counters.dirsDeleted);
}
