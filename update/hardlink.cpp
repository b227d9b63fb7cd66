// EXT_HARDLINK: another name of a file of the update. The builder writes a
// link group's content once, under its first name, and a link entry for
// each other name; this makes that name a hard link to the file under the
// first name, so that after the update the names that share a file are
// those of the new tree, whatever the installation shared before.
//
// The file linked is the one opened under the first name, never a name
// looked up again: the link is made from the open file (DosLinkHandle), so
// a name swapped in between cannot make it another file. And that file
// must be the update's version, its size and SHA-256 those of the entry:
// a first name whose own entry failed, or a file put there by someone
// else (a link to a file outside the installation among them), is not
// linked to. The link is made under a temporary name beside newName,
// journalled as a temporary file is (docs/journal.md), and renamed over
// newName in one step: whatever stood there, a file of its own or a name of
// another group, leaves that group.
#include <string.h>

#include "console/console.h"
#include "report/report.h"
#include "update/group.h"
#include "update/leftovers.h"
#include "update/name_checks.h"
#include "update/output.h"
#include "update/owners.h"
#include "update/replace.h"
#include "update/temp_file.h"
#include "update/undo.h"
#include "update/update.h"
#include "update/user_files.h"

namespace {

// The last file proven to be a link's content: the other names of its
// group (which follow its first link in the package) take it without
// reading it again while it is that file with that modification time,
// which a write changes (not its change time: the links to it change that).
FILESTATE provenLink;
uint8_t provenLinkDigest[SHA256_DIGEST_SIZE];

// Whether the open file is the link's content.
bool is_link_content(HFILE file, const ExtensionData& link, FILESTATE* state) {
  if (DosQueryFileState(file, state) != NO_ERROR || state->size != link.linkSize) return false;
  if (state->id.inode == provenLink.id.inode && state->id.device == provenLink.id.device &&
      state->mtimeSeconds == provenLink.mtimeSeconds && state->mtimeNanoseconds == provenLink.mtimeNanoseconds &&
      sha256_equal(provenLinkDigest, link.newDigest))
    return true;
  const FileChecksum sum = file_checksum_open(file, true);
  return sum.readable && sum.size == link.linkSize && sha256_equal(sum.digest, link.newDigest);
}

// A name whose file has more names than its group in the new tree
// (HARDLINK_SEPARATE) gets a copy of it, file the open file under that name, whose state is state:
// the copy is written as an add's file is, its digest checked as it is
// written, and takes the name with the write group. It keeps the file's
// time, and, as every file that replaces another, its owner and mode.
void separate(const EntryRecord& entry, const ExtensionData& link, HFILE file, const FILESTATE& state) {
  // The copy's own file info: the digest it must have, and no mode or time
  // of the entry's (a link entry's flags are not those of a file info), so
  // the copy takes the mode and ACL of the file it replaces, which is the
  // same file.
  static ExtensionData want;
  memset(&want, 0, sizeof want);
  want.kind = EXT_FILE_INFO;
  want.flags = EXT_HAS_NEW_DIGEST;
  memcpy(want.newDigest, link.newDigest, SHA256_DIGEST_SIZE);
  const ExtensionData* info = entry_file_info;
  entry_file_info = &want;
  HFILE temp;
  bool ok = make_temp_file(entry.newName, &temp);
  if (ok) {
    out_reset(temp);
    const bool named = temp_is_named();
    // The copy's size and checksum go with it into the group, so that an
    // undo knows it for the run's own.
    EntryRecord copy = entry;
    copy.newSize = state.size;
    uint16_t h = 0;
    for (uint64_t left = state.size; ok && left > 0;) {
      uint8_t* room;
      const uint32_t n = out_reserve(left < OUTPUT_BUFFER_SIZE ? uint32_t(left) : OUTPUT_BUFFER_SIZE, &room);
      ULONG got = 0;
      ok = DosRead(file, room, n, &got) == NO_ERROR && got == n;
      if (ok) output_fold(&h, room, n);
      left -= n;
    }
    copy.newChecksum = h;
    ok = ok && output_digest_matches();
    if (!ok) out_discard();
    if (ok && out_finish(entry, entry.newName) &&
        DosSetFileTimeExact(output_writer.handle, state.mtimeSeconds, state.mtimeNanoseconds) == NO_ERROR) {
      group_add(copy, 0, named);
    } else if (ok) {
      out_discard();
      ok = false;
    }
  }
  entry_file_info = info;
  DosClose(file);
  if (ok) return;
  entry_failure_line(MSG_REPLACE_FAILED);
  failure_add(entry.type, entry.newName, DosQueryLastReason());
}

// What stands under newName before the link replaces it: nothing, a link,
// a node or a directory is the link's own rules' (a directory stays, the
// rename fails); a regular file of the new content, or of the version the
// old tree had there (HARDLINK_HAS_OLD_DIGEST), is the vendor's; any other
// is the user's, kept beside it first as an add keeps one. False when the
// entry ends here.
bool keep_users_file_under(const EntryRecord& entry, const ExtensionData& link) {
  FILESTATE there;
  if (DosQueryPathState(entry.newName, &there) != NO_ERROR) return true;
  const FileChecksum sum = file_checksum(entry.newName, true);
  if (sum.readable && (sha256_equal(sum.digest, link.newDigest) ||
                       ((link.flags & HARDLINK_HAS_OLD_DIGEST) && sha256_equal(sum.digest, link.oldDigest))))
    return true;
  char kept[NAME_SIZE_MAX];
  if (!keep_users_file(entry.newName, kept)) {
    entry_failure_line(MSG_ADD_FAILED);
    failure_add(ENT_ADD, entry.newName, DosQueryLastReason());
    return false;
  }
  con_message(MSG_USER_FILE_KEPT);
  con_text(kept);
  return true;
}

}  // namespace

void apply_hardlink_entry(const EntryRecord& entry, const ExtensionData& link) {
  // The first name may still wait in the write group: it lands first.
  group_close();
  const bool separating = (link.flags & HARDLINK_SEPARATE) != 0;
  con_message(separating ? MSG_UPDATING : MSG_LINKING);
  con_text(entry.newName);
  if (!entry_names_inside(entry)) return;
  // The first name obeys the rules of an entry's name.
  EntryRecord first = entry;
  if (link.targetLength >= sizeof first.newName) {
    first.newName[0] = '\\';  // refused by its form, as a name too long to hold is
    first.newName[1] = 0;
  } else {
    memcpy(first.newName, link.target, link.targetLength + 1u);
  }
  if (!entry_names_inside(first)) return;
  HFILE file;
  FILESTATE state;
  if (platform_open_read(first.newName, &file) != NO_ERROR) {
    con_message(MSG_NOT_LINKED);
    failure_add(ENT_ADD, entry.newName, DosQueryLastReason());
    return;
  }
  // A name whose file has no more names than the new tree gives it needs
  // nothing (the group's other names follow); one shared beyond that is
  // copied, its content checked as it is.
  if (separating && DosQueryFileState(file, &state) == NO_ERROR && state.links > link.linkNames &&
      state.size == link.linkSize)
    return separate(entry, link, file, state);
  if (!is_link_content(file, link, &state)) {
    DosClose(file);
    con_message(MSG_NOT_LINKED);
    failure_add(ENT_ADD, entry.newName, 0);
    return;
  }
  memcpy(provenLinkDigest, link.newDigest, sizeof provenLinkDigest);
  provenLink = state;
  // A name that is that file already needs nothing (and a rename between
  // two names of one file would do nothing, leaving the temporary name).
  FILEID there;
  if (separating || (DosQueryPathId(entry.newName, &there) == NO_ERROR && there.device == state.id.device &&
                     there.inode == state.id.inode)) {
    DosClose(file);
    con_message(MSG_UP_TO_DATE);
    run_counters.filesUpToDate++;
    return;
  }
  // The way back keeps what stands there first; the name then becomes a
  // second name of the linked file, which an undo knows by its identity.
  UndoNew second = undo_new(MADE_SECOND_NAME);
  second.id = state.id;
  undo_keep(entry.newName, second);
  if (!keep_users_file_under(entry, link)) {
    DosClose(file);
    return;
  }
  // The temporary name's record reaches the disk before the name exists.
  temp_name_record(file, entry.newName);
  leftovers_flush();
  bool made = temp_name_flushed(file, entry.newName);
  if (made) made = install_temp(entry.newName);
  DosClose(file);
  if (made) return owners_outcome(ENT_ADD, entry.newName, true, &run_counters.filesAdded);
  entry_failure_line(MSG_ADD_FAILED);
  failure_add(ENT_ADD, entry.newName, DosQueryLastReason());
}
