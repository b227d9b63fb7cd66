// The group of finished files whose flushes are made together (group.h).
#include "update/group.h"

#include <string.h>

#include "console/console.h"
#include "package/delta.h"
#include "package/extension.h"
#include "package/names.h"
#include "report/report.h"
#include "report/run_report.h"
#include "update/leftovers.h"
#include "update/output.h"
#include "update/owners.h"
#include "update/replace.h"
#include "update/temp_file.h"
#include "update/undo.h"
#include "update/update.h"

namespace {

// One finished file waiting for its flush and its rename.
struct PendingFile {
  EntryRecord entry;   // the names as the entry will use them (after the search)
  uint16_t flags;      // the package's, for PKG_DELETE_BACKUP
  HFILE handle;        // the temporary file, open
  bool named;          // it has its name (tempName) already: no unnamed files here
  bool complete;       // it got the owner and attributes the package records
  bool link;           // a symbolic link, made when it lands (handle 0)
  bool linkTimed;      // the link's exact time, below
  uint16_t linkAt;     // where its target is in the group's linkTargets
  int64_t linkSeconds;
  uint32_t linkNanoseconds;
  uint32_t record;     // a link: the journal record of its first temporary name
  char tempName[TEMP_NAME_SIZE];  // a link: the name recorded
  uint32_t textMark;   // where its outcome goes in the held console text
  UndoNew made;        // what it puts under newName, for the undo
  // Hashes of its four names (oldName, newName, backupName, the temporary
  // name when it has one) as the two tests below compare them, so that an
  // entry is tested against a full group in a few compares; 0: no name.
  uint32_t fullHash[4];
  uint32_t lastHash[4];
};

// The targets of the pending links, NUL-terminated one after the other:
// far more than the links of a full group need as links usually are (a few
// dozen bytes), and always room for one of the longest.
constexpr uint32_t GROUP_LINK_BYTES = 16384;
static_assert(GROUP_LINK_BYTES >= EXT_LINK_TARGET_MAX + 1 && GROUP_LINK_BYTES <= 65536);

struct WriteGroup {
  PendingFile files[GROUP_ENTRIES_MAX];
  uint32_t count;
  uint32_t bytes;
  char linkTargets[GROUP_LINK_BYTES];
  uint32_t linkBytes;
};
WriteGroup group;

// The last component of a name, for the test whether two entries may touch
// the same file when the package searches subdirectories: the search looks
// for the same relative path below every directory, so a file it may find
// always ends in the stored name's last component.
const char* last_component(const char* name) {
  const char* last = name;
  for (const char* c = name; *c; c++)
    if (*c == '\\' || *c == '/') last = c + 1;
  return last;
}

// Whether two names may stand for one file: the same name as the engine
// compares names, or, with a search of subdirectories, the same last
// component.
bool may_be_same(const char* a, const char* b, bool searching) {
  if (*a == 0 || *b == 0) return false;
  if (!searching) return same_name(a, b);
  const char* x = last_component(a);
  const char* y = last_component(b);
  return *x != 0 && *y != 0 && names_equal(x, y);
}

// The hash of a name as may_be_same compares it; 0 for no name.
uint32_t name_hash(const char* name, bool searching) {
  if (*name == 0) return 0;
  char key[NAME_KEY_SIZE];
  const char* text = key;
  size_t n;
  if (searching) {
    text = last_component(name);
    n = strlen(text);
  } else {
    n = name_key(name, key);
  }
  uint32_t h = 2166136261u;  // FNV-1a over the folded bytes
  for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(name_compare_form(text[i]))) * 16777619u;
  return h == 0 ? 1 : h;
}

// The names of a pending file, in the order of its hashes.
void pending_names(const PendingFile& f, const char* names[4]) {
  names[0] = f.entry.oldName;
  names[1] = f.entry.newName;
  names[2] = f.entry.backupName;
  names[3] = f.named ? f.tempName : "";
}

// The last pending entry that touches a file name may stand for; nullptr
// when none does.
const PendingFile* last_touching(const char* name, bool searching) {
  const uint32_t h = name_hash(name, searching);
  if (h == 0) return nullptr;
  for (uint32_t i = group.count; i-- > 0;) {
    const PendingFile& f = group.files[i];
    const uint32_t* hashes = searching ? f.lastHash : f.fullHash;
    const char* names[4];
    pending_names(f, names);
    for (int k = 0; k < 4; k++)
      if (hashes[k] == h && may_be_same(name, names[k], searching)) return &f;
  }
  return nullptr;
}

// Whether name may stand for a file that a pending entry touches.
bool pending_touches(const char* name, bool searching) { return last_touching(name, searching) != nullptr; }

// Whether any name of entry names a file that a pending entry touches: its
// names, and its temporary file where that has a name already. An update
// found by the search in a subdirectory has its names rewritten; the pending
// entries hold the rewritten ones.
bool depends_on_pending(const EntryRecord& entry, uint16_t flags) {
  const bool searching = (flags & PKG_SEARCH_SUBDIRS) != 0;
  return pending_touches(entry.oldName, searching) || pending_touches(entry.newName, searching) ||
         pending_touches(entry.backupName, searching);
}

// Names the flushed file and renames it into place; false when any step
// failed, the old version then kept under its name.
bool put_in_place(PendingFile& f) {
  if (f.link) {
    // The link is made under a temporary name beside its place, gets its
    // owner and time there, and takes its name in one rename: whatever
    // stood there, a file or an older link, is replaced at once and never
    // written through.
    bool made = make_temp_link(f.entry.newName, group.linkTargets + f.linkAt, f.tempName, f.record);
    // It belongs to the owner of what it replaces, else of its directory:
    // the package records none for it (such a link is made at once), and
    // the record of the entry that closed the group is not its own.
    if (made) {
      const Ownership* current = entry_ownership;
      entry_ownership = nullptr;
      owners_give_path(tempName, f.entry.newName, f.entry.newName);
      entry_ownership = current;
    }
    if (made && f.linkTimed && DosSetPathTimeExact(tempName, f.linkSeconds, f.linkNanoseconds) != NO_ERROR) {
      DosDelete(tempName);
      return false;
    }
    return made && install_temp(f.entry.newName);
  }
  bool ok = true;
  if (!f.named) {
    // The name is chosen now, not when the file was made: files of the same
    // directory wait together, and each takes the first name free at its
    // turn. A kill between this link and the rename below leaves the one
    // temporary file behind, as it would without the group.
    ok = temp_name_flushed(f.handle, f.entry.newName);
    f.named = ok;
  } else {
    memcpy(tempName, f.tempName, sizeof tempName);
  }
  if (DosClose(f.handle) != NO_ERROR) ok = false;
  if (!ok) {
    if (f.named) DosDelete(tempName);
    return false;
  }
  return f.entry.type == ENT_UPDATE ? replace_with_temp(f.entry, f.flags)
                                    : install_temp(f.entry.newName);
}

}  // namespace

void group_before_entry(const EntryRecord& entry, uint16_t flags) {
  if (group.count == 0) {
    // The files that deletions before it dropped are freed before anything
    // new is written: the space they took is there for it, as it would be
    // had each been freed by its deletion.
    if (entry.type == ENT_UPDATE || entry.type == ENT_ADD || entry.type == ENT_EXTENSION) DosReleaseReplaced();
    return;
  }
  // A delta (an extension entry) joins as an update does; the other files
  // of the tree it reads wait for the group when they are pending
  // (group_wait_for). Extensions of other kinds touch nothing.
  bool joins = entry.type == ENT_UPDATE || entry.type == ENT_ADD || entry.type == ENT_EXTENSION;
  bool acts = entry.type == ENT_DELETE || entry.type == ENT_MKDIR || entry.type == ENT_RMDIR;
  if (!joins && !acts) return;  // printed nothing, touches nothing
  if (!joins || group.count == GROUP_ENTRIES_MAX || group.bytes >= GROUP_BYTES_MAX ||
      con_held() + GROUP_TEXT_PER_ENTRY > CONSOLE_HOLD_SIZE || depends_on_pending(entry, flags))
    group_close();
}

void group_wait_for(const char* name) {
  if (pending_touches(name, false) && group_pending_output(name) == 0) group_close();
}

HFILE group_pending_output(const char* name) {
  // No two pending entries share a name (group_before_entry), so the last
  // one that touches name is the only one; it makes the file under name
  // when that is its newName (it may be its oldName too: an update in place).
  const PendingFile* f = last_touching(name, false);
  return f != nullptr && same_name(name, f->entry.newName) ? f->handle : 0;
}

bool group_stamp_pending(const char* name, const ExtensionData& info, bool* ok) {
  for (uint32_t i = group.count; i-- > 0;) {
    PendingFile& f = group.files[i];
    if (!same_name(f.entry.newName, name)) continue;
    // A link has no file open yet: its stamp waits for it to land.
    if (f.link) return false;
    // The newest pending file of that name is what will stand under it:
    // its open file takes the stamp, which its rename keeps.
    *ok = true;
    if (info.flags & EXT_HAS_MODE) *ok = DosSetFileModeExact(f.handle, owners_mode_for(name, info.mode)) == NO_ERROR;
    if (info.flags & EXT_HAS_TIME)
      *ok = DosSetFileTimeExact(f.handle, info.mtimeSeconds, info.mtimeNanoseconds) == NO_ERROR && *ok;
    return true;
  }
  return false;
}

void group_wait_for_stamp(const char* name) {
  if (group.count == 0) return;
  if (pending_touches(name, false)) {
    group_close();
    return;
  }
  // A rename in a directory changes its time: a directory that holds a
  // pending file takes its stamp after the file has landed.
  char key[NAME_KEY_SIZE], theirs[NAME_KEY_SIZE];
  size_t n = name_key(name, key);
  for (uint32_t i = 0; i < group.count; i++) {
    const char* names[4];
    pending_names(group.files[i], names);
    for (const char* b : names) {
      if (*b == 0) continue;
      name_key(b, theirs);
      const char* slash = strrchr(theirs, '\\');
      size_t parent = slash ? size_t(slash - theirs) : 0;
      if (parent == n && memcmp(theirs, key, n) == 0) {
        group_close();
        return;
      }
    }
  }
}

namespace {

// Takes the pending entry made ready at group.files[group.count] into the
// group.
void group_push(uint64_t written) {
  PendingFile& f = group.files[group.count++];
  const char* names[4];
  pending_names(f, names);
  for (int k = 0; k < 4; k++) {
    f.fullHash[k] = name_hash(names[k], false);
    f.lastHash[k] = name_hash(names[k], true);
  }
  // The entry's lines so far went out before the group held anything, or
  // are held; its outcome follows them.
  con_hold();
  f.textMark = con_held();
  run_report_defer();
  group.bytes = written > GROUP_BYTES_MAX - group.bytes ? GROUP_BYTES_MAX : group.bytes + uint32_t(written);
}

}  // namespace

void group_add(const EntryRecord& entry, uint16_t flags, bool named) {
  PendingFile& f = group.files[group.count];
  f.entry = entry;
  f.flags = flags;
  f.handle = output_writer.handle;
  f.named = named;
  f.complete = owners_file_complete();
  f.link = false;
  f.made = undo_new_file(entry, entry_file_info);
  memcpy(f.tempName, tempName, sizeof f.tempName);
  group_push(output_writer.written);
}

void group_add_link(const EntryRecord& entry, const ExtensionData& link) {
  if (group.linkBytes + link.targetLength + 1 > GROUP_LINK_BYTES) group_close();
  PendingFile& f = group.files[group.count];
  f.entry = entry;
  f.flags = 0;
  f.handle = 0;
  f.named = false;
  f.complete = true;  // a link with recorded owners is made at once, not here
  f.link = true;
  f.made = undo_new(MADE_LINK);
  f.linkTimed = (link.flags & EXT_HAS_TIME) != 0;
  f.linkSeconds = link.mtimeSeconds;
  f.linkNanoseconds = link.mtimeNanoseconds;
  f.linkAt = uint16_t(group.linkBytes);
  memcpy(group.linkTargets + group.linkBytes, link.target, link.targetLength + 1u);
  group.linkBytes += link.targetLength + 1u;
  group_push(0);
}

void group_close() {
  if (group.count == 0) {
    DosReleaseReplaced();
    con_release_all();
    return;
  }
  // The flushes first, all of them together: one flush of the file system
  // serves every file of the group.
  // The journal's records of the names the files will take go to the disk
  // with them, before any of those names exists.
  // A link has no data: only its record is flushed.
  HFILE handles[GROUP_ENTRIES_MAX + 2];
  APIRET results[GROUP_ENTRIES_MAX + 2];
  ULONG flushes = 0;
  for (uint32_t i = 0; i < group.count; i++) {
    PendingFile& f = group.files[i];
    // What the name holds now is kept for the undo, its record on the disk
    // with the group's (a link that stands as the package gives it never
    // joins a group: apply_symlink_entry finds it up to date).
    undo_keep(f.entry.newName, f.made);
    if (f.link) {
      temp_link_record(f.entry.newName, f.tempName, &f.record);
      continue;
    }
    handles[flushes++] = f.handle;
    if (!f.named) temp_name_record(f.handle, f.entry.newName);
  }
  if (leftovers_take_flush(&handles[flushes])) flushes++;
  if (undo_take_flush(&handles[flushes])) flushes++;
  DosResetBuffers(handles, flushes, results);
  undo_sync_folder();
  // The reason of a failed flush is the last one's: a group's flushes fail
  // together, on a full or failing disk.
  const int flushReason = DosQueryLastReason();
  bool flushed[GROUP_ENTRIES_MAX];
  for (uint32_t i = 0, k = 0; i < group.count; i++) flushed[i] = group.files[i].link || results[k++] == NO_ERROR;
  for (uint32_t i = 0; i < group.count; i++) {
    PendingFile& f = group.files[i];
    run_report_landing(&f.entry);
    con_release(f.textMark);
    bool added = f.entry.type == ENT_ADD || f.link;
    bool ok;
    if (flushed[i]) {
      // Each file's outcome is explained by its own steps alone.
      DosClearLastReason();
      ok = put_in_place(f);
    } else {
      DosClose(f.handle);
      if (f.named) DosDelete(f.tempName);
      ok = false;
    }
    if (ok) {
      owners_outcome(f.entry.type, f.entry.newName, f.complete,
                     added ? &run_counters.filesAdded : &run_counters.filesUpdated);
    } else {
      const int reason = flushed[i] ? DosQueryLastReason() : flushReason;
      con_message(added ? MSG_ADD_FAILED : MSG_REPLACE_FAILED);
      con_reason(reason);
      failure_add(added ? ENT_ADD : f.entry.type, f.entry.newName, reason);
      // The old version stays, and a later entry must not delete it.
      if (!added) needed_old_add(f.entry.oldName);
    }
    run_report_end();
  }
  group.count = 0;
  group.bytes = 0;
  group.linkBytes = 0;
  // What failed here explains nothing of the entry that closed the group.
  DosClearLastReason();
  // The old versions the renames replaced are freed together, before the
  // next group writes anything.
  DosReleaseReplaced();
  con_release_all();
  con_flush();
}

void entry_failed(uint8_t entryType, const char* name, int reason) {
  group_close();
  failure_add(entryType, name, reason);
}

void entry_failure_line(int16_t message) {
  con_message(message);
  con_reason(DosQueryLastReason());
}
