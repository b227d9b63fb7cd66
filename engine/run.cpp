// The run sequence: start-up, locating the package behind the engine's own
// image, title and password, the passes over the package, the report.
//
// The package is walked twice, by the package walker (package/entries.h):
// first by the verify pass (PKG_VERIFY_FIRST) or by a silent check pass,
// which read the whole package and prove that every record, every entryEnd,
// every patch command stream and the compressed stream to its last byte can
// be read; then, opened anew, by the apply pass. So a damaged package stops
// with message 33 before anything on disk changes.
//
// A package of ours carries a digest block between the engine's image and the
// StreamHeader (docs/format-extension.md): the SHA-256 of everything appended
// to the engine. The first pass computes it in its one read of the package,
// the rest of the file is added after it, and the apply pass runs only when
// it matches. Such a package's ENT_EXTENSION entries are read too; any other
// package that holds one is damaged.
#include "engine/run.h"

#include <string.h>

#include "console/console.h"
#include "lh5/stream.h"
#include "package/container.h"
#include "package/delta.h"
#include "package/entries.h"
#include "package/image.h"
#include "report/report.h"
#include "report/run_report.h"
#include "update/dir_sync.h"
#include "update/group.h"
#include "update/leftovers.h"
#include "update/name_checks.h"
#include "update/owners.h"
#include "update/undo.h"
#include "update/update.h"
#include "update/user_files.h"

RunState run_state;
RunFault run_fault;

namespace {

enum PassResult { PASS_OK, PASS_TARGETS_FAILED, PASS_UNREADABLE };

// Notes why the run stops on its package; with the stream open, what the
// stream holds against its bytes too.
void note_fault(RunFaultStage stage, int code, uint32_t entry, bool streamOpen) {
  run_fault = RunFault{stage, uint8_t(code), entry, streamOpen ? stream_fault() : STREAM_OK,
                       streamOpen && stream_overran()};
}

// The orderly stop for a package that cannot be read.
int stop_unreadable() {
  con_message(MSG_CANNOT_OPEN);
  // What the user can do about it, for the person at a terminal: the
  // transcript keeps the line alone.
  con_note(message_table.text[MSG_DOWNLOAD_AGAIN]);
  if (run_state.packageFile != 0) DosClose(run_state.packageFile);
  return RUN_UNREADABLE;
}

// Positions the package file at the StreamHeader and opens the stream there.
bool open_package_stream() {
  ULONG pos;
  if (DosSetFilePtr(run_state.packageFile, LONG(run_state.packageStart), FILE_BEGIN, &pos) !=
          NO_ERROR ||
      pos != run_state.packageStart) {
    note_fault(RUN_FAULT_OWN_FILE, 0, 0, false);
    return false;
  }
  stream_open_file(run_state.packageFile);
  StreamSource source;
  PackageWalkEnd end = package_header_read(source, &run_state.header);
  if (end == PACKAGE_WALK_DONE) return true;
  note_fault(RUN_FAULT_WALK, end, 0, true);
  return false;
}

// Reads count bytes of the engine's own file at offset.
bool own_file_read_at(uint64_t offset, uint8_t* buffer, uint32_t count) {
  ULONG pos, got;
  return DosSetFilePtr(run_state.packageFile, LONG(offset), FILE_BEGIN, &pos) == NO_ERROR && pos == offset &&
         DosRead(run_state.packageFile, buffer, count, &got) == NO_ERROR && got == count;
}

// Looks between the end of the engine's ELF image and the StreamHeader
// (package/image.h): nothing there is a package of the base format, a valid
// digest block one of ours, anything else (an ELF header that cannot be
// read among it) damage.
bool locate_digest_block() {
  PackageGapFound found;
  PackageGap gap = package_gap_read(run_state.fileSize, run_state.packageStart, own_file_read_at, &found);
  if (gap == GAP_NONE) return true;
  if (gap != GAP_DIGEST_BLOCK) {
    note_fault(RUN_FAULT_GAP, gap, 0, false);
    return false;
  }
  run_state.extended = true;
  memcpy(run_state.packageDigest, found.block + DIGEST_BLOCK_COVERED, SHA256_DIGEST_SIZE);
  memcpy(run_state.digestHead, found.block, DIGEST_BLOCK_COVERED);
  run_state.imageEnd = uint32_t(found.imageEnd);
  return true;
}

// Reads the whole file once, as the block's digest covers it, and compares.
bool package_digest_matches() {
  static uint8_t buffer[65536];
  uint8_t digest[SHA256_DIGEST_SIZE];
  return package_digest_compute(run_state.fileSize, run_state.imageEnd, run_state.digestHead, own_file_read_at,
                                buffer, sizeof buffer, digest) &&
         sha256_equal(digest, run_state.packageDigest);
}

// Whether an extension kind is a delta: an update (EXT_DELTA) or a new file
// (EXT_DELTA_ADD).
bool delta_kind(uint8_t kind) { return kind == EXT_DELTA || kind == EXT_DELTA_ADD; }

// An EXT_OWNERSHIP entry, rest bytes behind its head: read whole into a
// buffer of its own, which holds it while the entry it is for is read and
// carried out. The format's largest (OWN_DATA_MAX) fits: an attribute value
// may be as large as the kernel keeps (64 KiB, which XFS and tmpfs hold),
// and a smaller buffer would refuse the packages of such trees; the
// engine's memory is static, and this costs no byte of its file. Its name
// is never empty: the installation's own directory is the user's.
bool ownership_step(const EntryRecord& e, uint32_t rest) {
  static uint8_t own[OWN_DATA_MAX];
  run_state.extension.kind = EXT_OWNERSHIP;
  if (rest > OWN_DATA_MAX - EXT_HEADER_SIZE || e.newName[0] == 0) return false;
  memcpy(own, EXT_MAGIC, sizeof EXT_MAGIC);
  own[4] = EXT_VERSION;
  own[5] = EXT_OWNERSHIP;
  stream_read(own + EXT_HEADER_SIZE, rest);
  if (stream_failed() || !ownership_parse(own, EXT_HEADER_SIZE + rest, &run_state.ownership)) return false;
  if (run_state.ownership.flags & OWN_IN_PLACE) {
    entry_ownership = &run_state.ownership;
  } else {
    memcpy(run_state.ownershipName, e.newName, strlen(e.newName) + 1);
    run_state.ownershipPending = true;
  }
  return true;
}

// An EXT_LONG_NAMES entry: its data read whole into a buffer of its own and
// kept until the entry behind it is read. Its own record names nothing.
bool long_names_step(const EntryRecord& e) {
  static uint8_t data[EXT_LONG_NAMES_MAX];
  run_state.extension.kind = EXT_LONG_NAMES;  // no other entry's work is done for it
  const uint32_t rest = e.entryEnd - stream_position();
  if (rest > EXT_LONG_NAMES_MAX - EXT_HEADER_SIZE || e.oldName[0] != 0 || e.backupName[0] != 0 || e.newName[0] != 0)
    return false;
  memcpy(data, EXT_MAGIC, sizeof EXT_MAGIC);
  data[4] = EXT_VERSION;
  data[5] = EXT_LONG_NAMES;
  stream_read(data + EXT_HEADER_SIZE, rest);
  if (stream_failed() || !long_names_parse(data, EXT_HEADER_SIZE + rest, &run_state.longNames)) return false;
  run_state.longNamesPending = true;
  return true;
}

// What the extension adds to the entry just read, in a package of ours: the
// data of an ENT_EXTENSION entry, and for the entry behind an EXT_FILE_INFO
// that info (entry_file_info). False for a package that breaks the
// extension's rules: data that does not parse, an EXT_FILE_INFO that is not
// followed by an update or a delta update (with both digests), an add (of
// either form, with the new digest) of its name, or a delete of its name
// (with the old digest alone).
bool extension_step(EntryRecord& e) {
  entry_file_info = nullptr;
  entry_ownership = nullptr;
  entry_sized = false;
  run_state.extKind = 0;
  // Our builder writes no ENT_EXTENSION entry without the digest block, so
  // one in a package without it is damage (the block's bytes taken into the
  // image, say), not an entry for a base reader to skip: skipping it would
  // apply the package without its links, modes, times and deltas.
  if (!run_state.extended) return e.type != ENT_EXTENSION;
  const bool firstExtension = !run_state.extensionSeen;
  if (e.type == ENT_EXTENSION) {
    run_state.extKind = extension_kind_read(e.entryEnd);
    run_state.extensionSeen = true;
  }
  // The names an EXT_LONG_NAMES gave, before anything looks at them; the
  // entry behind one is never another.
  if (run_state.longNamesPending) {
    run_state.longNamesPending = false;
    if (run_state.extKind == EXT_LONG_NAMES || !long_names_apply(run_state.longNames, &e)) return false;
  }
  if (run_state.extKind == EXT_LONG_NAMES) return long_names_step(e);
  // An EXT_LONG_NAMES between an EXT_SIZES and its delta names the delta:
  // the sizes wait for the entry that has the names.
  const bool sizes = e.type == ENT_EXTENSION && run_state.extKind == EXT_SIZES;
  // An EXT_SIZES sizes the entry right behind it, a delta of either kind
  // (a new file carried whole, EXT_LARGE_ADD, is not read yet), whose
  // record holds the low 32 bits of each size: the entry is handled with
  // the 64-bit ones.
  if (run_state.sizesPending) {
    run_state.sizesPending = false;
    if (e.type != ENT_EXTENSION || !delta_kind(run_state.extKind) ||
        !large_sizes_fit(run_state.sizes, run_state.extKind, e, stream_position() - EXT_HEADER_SIZE))
      return false;
    run_state.entry.oldSize = run_state.sizes.oldSize;
    run_state.entry.newSize = run_state.sizes.newSize;
    entry_sized = true;
  }
  // An EXT_OWNERSHIP is held across an EXT_FILE_INFO of the entry that
  // writes its name, for that entry: a file (an update or an add, of either
  // form), a directory made, a link or a node. Anything else behind it
  // breaks the format.
  if (run_state.ownershipPending && !sizes && !(e.type == ENT_EXTENSION && run_state.extKind == EXT_FILE_INFO)) {
    run_state.ownershipPending = false;
    const uint8_t k = run_state.extKind;
    const bool writes = e.type == ENT_UPDATE || e.type == ENT_ADD || e.type == ENT_MKDIR ||
                        (e.type == ENT_EXTENSION && (delta_kind(k) || k == EXT_SYMLINK || k == EXT_SPECIAL));
    if (!writes || strcmp(e.newName, run_state.ownershipName) != 0) return false;
    entry_ownership = &run_state.ownership;
  }
  if (run_state.fileInfoPending && !sizes) {
    run_state.fileInfoPending = false;
    bool patches = e.type == ENT_UPDATE || (e.type == ENT_EXTENSION && run_state.extKind == EXT_DELTA);
    bool adds = e.type == ENT_ADD || (e.type == ENT_EXTENSION && run_state.extKind == EXT_DELTA_ADD);
    entry_file_info = &run_state.fileInfo;
    // A delete names its file in oldName: the info's name is that one.
    if (e.type == ENT_DELETE)
      return file_info_fits(run_state.fileInfo, FILE_INFO_DELETE) && strcmp(e.oldName, run_state.fileInfoName) == 0;
    return (patches || adds) &&
           file_info_fits(run_state.fileInfo, patches ? FILE_INFO_UPDATE : FILE_INFO_ADD) &&
           strcmp(e.newName, run_state.fileInfoName) == 0;
  }
  if (e.type != ENT_EXTENSION || delta_kind(run_state.extKind)) return true;
  // The head was read with the kind; the rest follows it.
  static uint8_t data[EXT_DATA_MAX];
  uint32_t rest = e.entryEnd - stream_position();
  if (run_state.extKind == EXT_OWNERSHIP) return ownership_step(e, rest);
  if (sizes) {
    // Behind the ownership and the file info of the entry it sizes, which
    // stay pending across it.
    if (rest != EXT_SIZES_SIZE - EXT_HEADER_SIZE) return false;
    // The entry just read is this one, not the one before it: nothing acts on it.
    run_state.extension.kind = EXT_SIZES;
    memcpy(data, EXT_MAGIC, sizeof EXT_MAGIC);
    data[4] = EXT_VERSION;
    data[5] = EXT_SIZES;
    stream_read(data + EXT_HEADER_SIZE, rest);
    run_state.sizesPending = true;
    return !stream_failed() && large_sizes_parse(data, EXT_SIZES_SIZE, &run_state.sizes);
  }
  if (run_state.extKind == 0 || rest > EXT_DATA_MAX - EXT_HEADER_SIZE) return false;
  memcpy(data, EXT_MAGIC, sizeof EXT_MAGIC);
  data[4] = EXT_VERSION;
  data[5] = run_state.extKind;
  stream_read(data + EXT_HEADER_SIZE, rest);
  if (stream_failed() || !extension_parse(data, EXT_HEADER_SIZE + rest, &run_state.extension)) return false;
  // A list of stamps names its files in its data alone, and a list of the
  // patterns left out names none.
  if ((run_state.extension.kind == EXT_STAMPS || run_state.extension.kind == EXT_EXCLUDES) && e.newName[0] != 0)
    return false;
  if (run_state.extension.kind == EXT_PACKAGE_OPTIONS) {
    // The package's options come before every other extension entry, once,
    // for the whole package: their entry names nothing. They are read before
    // any name of the package is looked up by our builder's order; the
    // directories kept so far were found by the rule before.
    if (!firstExtension || e.newName[0] != 0) return false;
    run_state.packageOptions = run_state.extension.options;
    name_rule_set(run_state.packageOptions & PKG_OPTION_EXACT_NAMES ? NAMES_EXACT : NAMES_FOLD_CASE);
    platform_forget_directories();
  }
  // A name made a file of its own is its own first name.
  if (run_state.extension.kind == EXT_HARDLINK && (run_state.extension.flags & HARDLINK_SEPARATE) &&
      strcmp(run_state.extension.target, e.newName) != 0)
    return false;
  if (run_state.extension.kind == EXT_FILE_INFO) {
    memcpy(&run_state.fileInfo, &run_state.extension, sizeof run_state.fileInfo);
    memcpy(run_state.fileInfoName, e.newName, strlen(e.newName) + 1);
    run_state.fileInfoPending = true;
  }
  return true;
}

// An EXT_FILE_INFO must not be the last entry.
bool extension_complete() {
  entry_file_info = nullptr;
  entry_ownership = nullptr;
  return !run_state.fileInfoPending && !run_state.ownershipPending && !run_state.longNamesPending &&
         !run_state.sizesPending;
}

// Finds the package from the trailer at the end of the engine's own file and
// checks its container: the trailer points inside the file, the StreamHeader
// agrees with it, and the package stream is long enough for its header.
bool locate_package() {
  char modulePath[CCHMAXPATH];
  note_fault(RUN_FAULT_OWN_FILE, 0, 0, false);
  if (DosQueryModuleName(0, sizeof modulePath, modulePath) != NO_ERROR) return false;
  if (platform_open_read(modulePath, &run_state.packageFile) != NO_ERROR) {
    run_state.packageFile = 0;
    return false;
  }
  ULONG size;
  if (DosSetFilePtr(run_state.packageFile, 0, FILE_END, &size) != NO_ERROR) return false;
  PackageLocation where;
  PackageFault fault = package_locate(size, own_file_read_at, &where);
  if (fault != PACKAGE_FOUND) {
    note_fault(RUN_FAULT_CONTAINER, fault, 0, false);
    return false;
  }
  run_fault = RunFault{};
  run_state.packageStart = uint32_t(where.start);
  run_state.fileSize = size;
  return locate_digest_block();
}

// The rest of the stream, to its last byte, decodes from the compressed
// bytes alone.
bool stream_readable_to_end() {
  if (stream_skip_whole(stream_size())) return true;
  note_fault(RUN_FAULT_TO_END, 0, 0, true);
  return false;
}

// Why a visitor stopped the walk: the end of an update's patch.
struct WalkReason {
  PatchWalkEnd patch = PATCH_WALK_DONE;
};

// Walks the entries of the package stream, from behind the PackageHeader,
// through run_state.entry.
template <class Visitor>
bool walk_entries(Visitor& visitor) {
  StreamSource source;
  uint32_t index;
  run_state.extensionSeen = false;
  PackageWalkEnd end = entry_walk(source, run_state.header.entryCount, &run_state.entry, visitor, &index);
  if (end == PACKAGE_WALK_DONE) return true;
  if (end == PACKAGE_WALK_STOPPED) {
    note_fault(RUN_FAULT_PATCH, visitor.patch, index + 1, true);
  } else {
    note_fault(RUN_FAULT_WALK, end, index + 1, true);
  }
  return false;
}

// The check pass, when the package does not ask for a verify pass: it only
// proves that the package can be read, an update's patch command stream
// ending within its entry.
struct CheckEntries : WalkReason {
  bool patches = false;  // the entry just read patches a file: an update or a delta
  bool data(uint32_t, EntryRecord& e, StreamSource&) {
    if (!extension_step(e)) return false;
    // A delete that meets a directory the package makes is no failure.
    if (e.type == ENT_MKDIR) name_mark(MARK_MADE_DIR, e.newName);
    patches = e.type == ENT_UPDATE;
    if (e.type == ENT_EXTENSION && delta_kind(run_state.extKind)) {
      // A delta that makes a new file is an add: no target to look for.
      patches = run_state.extKind == EXT_DELTA;
      if (delta_well_formed(e, run_state.extKind) || stream_failed()) return true;
      patch = PATCH_WALK_STOPPED;  // the delta broke one of its rules
      return false;
    }
    if (e.type != ENT_UPDATE) return true;
    PatchWalkEnd end = patch_stream_check(e.entryEnd);
    // A stream that failed is the walker's to report.
    if (end == PATCH_WALK_DONE || stream_failed()) return true;
    patch = end;
    return false;
  }
  void done(uint32_t, EntryRecord&) {}
};

// The line with which the apply pass begins an entry other than an update:
// what a check shows it would do. An entry of another type shows nothing.
// Returns false when the entry's name would be refused.
bool show_entry(const EntryRecord& e) {
  switch (e.type) {
    case ENT_ADD: con_message(MSG_ADDING); con_text(e.newName); break;
    case ENT_DELETE: con_message(MSG_DELETING); con_text(e.oldName); break;
    case ENT_MKDIR: con_message(MSG_CREATING_DIR); con_text(e.newName); break;
    case ENT_RMDIR: con_message(MSG_DELETING_DIR); con_text(e.oldName); break;
    case ENT_EXTENSION:
      if (run_state.extKind != EXT_DELTA_ADD && run_state.extKind != EXT_SPECIAL && run_state.extKind != EXT_HARDLINK)
        return true;
      con_message(run_state.extKind == EXT_HARDLINK ? MSG_LINKING : MSG_ADDING);
      con_text(e.newName);
      break;
    default: return true;
  }
  return entry_names_inside(e);
}

// The patterns of an EXT_EXCLUDES list, on a line of their own.
void show_excludes(const ExtensionData& list) {
  con_message(MSG_EXCLUDED);
  char pattern[256];
  for (uint32_t at = 0; at < list.patternsSize; at += 1u + list.patterns[at]) {
    memcpy(pattern, list.patterns + at + 1, list.patterns[at]);
    pattern[list.patterns[at]] = 0;
    con_text(pattern);
  }
}

// What a check's report says an entry other than an update would do.
ReportOutcome would_outcome(const EntryRecord& e) {
  switch (e.type) {
    case ENT_ADD: return OUTCOME_WOULD_ADD;
    case ENT_DELETE: return OUTCOME_WOULD_DELETE;
    case ENT_MKDIR: return OUTCOME_WOULD_CREATE;
    case ENT_RMDIR: return OUTCOME_WOULD_REMOVE;
    case ENT_EXTENSION:
      // Only in a package of ours: in any other an extension entry is damage.
      if (run_state.extKind == EXT_DELTA_ADD) return OUTCOME_WOULD_ADD;
      if (run_state.extKind == EXT_SYMLINK || run_state.extKind == EXT_SPECIAL || run_state.extKind == EXT_HARDLINK)
        return OUTCOME_WOULD_ADD;
      if (run_state.extKind == EXT_SET_INFO || run_state.extKind == EXT_STAMPS) return OUTCOME_WOULD_STAMP;
      return OUTCOME_NONE;
    default: return OUTCOME_NONE;
  }
}

// The verify pass: the same walk, and every update entry's target is looked
// for and reported, once the walk has moved behind the entry. With showAll
// (a check), every other entry shows its line too.
struct VerifyEntries : CheckEntries {
  uint16_t flags;
  bool showAll;
  bool failed;
  bool unwritable = false;  // a check found a directory it would write in that cannot be written
  // A check asks whether the directory that holds the name the entry
  // writes can be written.
  void check_writable(const char* name) {
    if (showAll && !check_dir_writable(name)) unwritable = true;
  }
  // A check's report has a record of each entry: what it would do.
  void done(uint32_t index, EntryRecord& e) {
    if (!showAll) return show(e);
    run_report_begin(index + 1, &e, run_state.extKind);
    show(e);
    run_report_end();
  }
  void show(EntryRecord& e) {
    if (!patches) {
      if (showAll && !show_entry(e)) {
        failed = true;
        return;
      }
      switch (e.type) {
        case ENT_ADD:
          // A check says which configuration files the user changed, kept,
          // and where their new versions would go.
          if (showAll && entry_file_info != nullptr && (entry_file_info->flags & EXT_CONFIG_FILE) &&
              add_target(e, *entry_file_info) == ADD_USERS_FILE) {
            char beside[NAME_SIZE_MAX];
            bool upToDate;
            if (config_new_name(e, *entry_file_info, beside, &upToDate)) {
              con_message(MSG_CONFIG_KEPT);
              con_text(beside);
            }
          }
          [[fallthrough]];
        case ENT_MKDIR: check_writable(e.newName); break;
        case ENT_DELETE:
          // A check says which files the delete would keep as the user's.
          if (showAll && entry_file_info != nullptr && delete_target(e.oldName, *entry_file_info) == DELETE_USERS)
            con_message(MSG_KEPT_CHANGED);
          check_writable(e.oldName);
          break;
        case ENT_RMDIR: check_writable(e.oldName); break;
        case ENT_EXTENSION:
          if (run_state.extKind == EXT_DELTA_ADD || run_state.extKind == EXT_HARDLINK) check_writable(e.newName);
          // A check names what the vendor left out of the update.
          if (showAll && run_state.extKind == EXT_EXCLUDES) show_excludes(run_state.extension);
          break;
        default: break;
      }
      run_report_outcome(would_outcome(e));
      return;
    }
    // A delta update's names are an update's: all three stay inside.
    if (e.type == ENT_EXTENSION) e.type = ENT_UPDATE;
    con_message(MSG_VERIFYING);
    con_text(e.oldName);
    if (!entry_names_inside(e)) {
      failed = true;
      return;
    }
    // The search rewrites the names only when it finds a version, so a
    // missing file is listed by its name as the package holds it.
    uint64_t size;
    switch (find_update_target(&e, flags, &size)) {
      case MATCH_NONE:
        con_message(MSG_INVALID_FILE);
        failure_add(e.type, e.oldName);
        failed = true;
        break;
      case MATCH_OLD:
        // Names the search put a directory in front of must still stay inside.
        if (!entry_names_inside(e)) {
          failed = true;
          break;
        }
        con_message(MSG_VERIFIED);
        check_writable(e.newName);
        run_report_outcome(OUTCOME_WOULD_UPDATE);
        break;
      case MATCH_NEW:
        con_message(MSG_UP_TO_DATE);
        run_report_outcome(OUTCOME_UP_TO_DATE);
        break;
    }
  }
};

// The apply pass carries out every entry in order.
struct ApplyEntries : WalkReason {
  uint16_t flags;
  bool data(uint32_t index, EntryRecord& e, StreamSource&) {
    if (!extension_step(e)) return false;
    // A stamp of a file's mode and time may go to a file still waiting in
    // the write group (apply_set_info_entry): it does not end the group.
    // Nor do the long names of the entry behind.
    bool stamp = e.type == ENT_EXTENSION && !delta_kind(run_state.extKind) && run_state.extended &&
                 (run_state.extension.kind == EXT_SET_INFO || run_state.extension.kind == EXT_STAMPS ||
                  run_state.extKind == EXT_LONG_NAMES);
    if (!stamp) group_before_entry(e, flags);
    run_report_begin(index + 1, &e, run_state.extKind);
    // A failure of this entry is explained by its own steps alone.
    DosClearLastReason();
    switch (e.type) {
      case ENT_UPDATE: apply_update_entry(&e, flags); break;
      case ENT_ADD: apply_add_entry(e); break;
      case ENT_DELETE: apply_delete_entry(e); break;
      case ENT_MKDIR: apply_mkdir_entry(e); break;
      case ENT_RMDIR: apply_rmdir_entry(e); break;
      case ENT_EXTENSION:
        if (run_state.extKind == EXT_DELTA) {
          apply_delta_entry(&e, flags);
          break;
        }
        if (run_state.extKind == EXT_DELTA_ADD) {
          apply_delta_add_entry(e);
          break;
        }
        if (run_state.extension.kind == EXT_SYMLINK) apply_symlink_entry(e, run_state.extension);
        if (run_state.extension.kind == EXT_SET_INFO) apply_set_info_entry(e, run_state.extension);
        if (run_state.extension.kind == EXT_STAMPS) apply_stamps_entry(e, run_state.extension);
        if (run_state.extension.kind == EXT_SPECIAL) apply_special_entry(e, run_state.extension);
        if (run_state.extension.kind == EXT_HARDLINK) apply_hardlink_entry(e, run_state.extension);
        if (run_state.extension.kind == EXT_OWNERSHIP && entry_ownership != nullptr) apply_ownership_entry(e);
        break;
      default: break;  // other types are skipped whole, without output
    }
    run_report_end();
    return true;
  }
  void done(uint32_t, EntryRecord&) {}
};

PassResult verify_pass(bool showAll, bool* unwritable) {
  VerifyEntries verify{{}, run_state.header.flags, showAll, false};
  if (!walk_entries(verify) || !extension_complete() || !stream_readable_to_end()) return PASS_UNREADABLE;
  *unwritable = verify.unwritable;
  return verify.failed ? PASS_TARGETS_FAILED : PASS_OK;
}

PassResult check_pass() {
  CheckEntries check;
  return walk_entries(check) && extension_complete() && stream_readable_to_end() ? PASS_OK : PASS_UNREADABLE;
}

PassResult apply_pass() {
  ApplyEntries apply{{}, run_state.header.flags};
  bool walked = walk_entries(apply);
  entry_file_info = nullptr;
  entry_ownership = nullptr;
  return walked ? PASS_OK : PASS_UNREADABLE;
}

// Removes trailing CR and LF characters, in any order and number.
void strip_title(char* title) {
  size_t n = strnlen(title, TITLE_FIELD_SIZE);
  while (n > 0 && (title[n - 1] == '\r' || title[n - 1] == '\n')) title[--n] = 0;
}

}  // namespace

static int run_sequence(bool checkOnly, bool keepUndo);
static int undo_sequence();

void run_fault_describe(char* out, uint32_t size) {
  if (size == 0) return;
  uint32_t n = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0' && n + 1 < size; text++) out[n++] = *text;
  };
  const char* what = nullptr;
  switch (run_fault.stage) {
    case RUN_FAULT_NONE: break;
    case RUN_FAULT_OWN_FILE: what = "the engine's own file cannot be read"; break;
    case RUN_FAULT_CONTAINER: what = package_fault_text(PackageFault(run_fault.code)); break;
    case RUN_FAULT_WALK: what = package_walk_text(PackageWalkEnd(run_fault.code)); break;
    case RUN_FAULT_PATCH: what = patch_walk_text(PatchWalkEnd(run_fault.code)); break;
    case RUN_FAULT_TO_END: what = "the package stream does not decode to its end"; break;
    case RUN_FAULT_GAP: what = package_gap_text(PackageGap(run_fault.code)); break;
  }
  if (what != nullptr) {
    if (run_fault.entry != 0) {
      char digits[11];
      uint32_t k = sizeof digits - 1, v = run_fault.entry;
      digits[k] = '\0';
      do {
        digits[--k] = char('0' + v % 10);
        v /= 10;
      } while (v != 0);
      put("entry ");
      put(digits + k);
      put(": ");
    }
    put(what);
    const char* stream = stream_fault_text(run_fault.stream, run_fault.overran);
    if (*stream != '\0') {
      put(": ");
      put(stream);
    }
  }
  out[n] = '\0';
}

int run_update(bool keepUndo) {
  platform_forget_directories();
  int code = run_sequence(false, keepUndo);
  con_flush();
  DosUnlockDir();
  platform_forget_directories();
  return code;
}

int run_check() {
  platform_forget_directories();
  int code = run_sequence(true, false);
  con_flush();
  DosUnlockDir();
  platform_forget_directories();
  return code;
}

int run_undo() {
  platform_forget_directories();
  int code = undo_sequence();
  con_flush();
  DosUnlockDir();
  platform_forget_directories();
  return code;
}

// The start of every run: a clean state, the message table, the banner and
// the lock; 0, or the status the run ends with.
static int run_start() {
  run_state = RunState{};
  run_fault = RunFault{};
  name_rule_set(NAMES_FOLD_CASE);
  report_reset();
  needed_old_reset();
  proven_old_reset();
  owners_reset();
  if (!message_table_load()) {
    // No text of the table can be printed; say so plainly.
    static const char damaged[] = "\r\nThe message table of this program is damaged.\r\n";
    ULONG written;
    DosWrite(HF_STDERR, damaged, sizeof damaged - 1, &written);
    return RUN_UNREADABLE;
  }
  for (int16_t i = MSG_BANNER_NAME; i <= MSG_BANNER_USAGE; i++) con_message(i);

  // One update at a time in an installation: two would take each other's
  // temporary names and backups. The second stops at once, changing
  // nothing, rather than wait unseen behind a password prompt or a long run.
  if (DosLockDir("") == ERROR_LOCK_VIOLATION) {
    con_message(MSG_LOCKED);
    return RUN_LOCKED;
  }
  return 0;
}

// On a read-only file system every entry would fail alike: the run stops
// before the first, with nothing changed, and says why once. Status 1 as for
// any run whose entries could not be carried out.
static bool read_only_stop() {
  if (DosQueryDirWritable("") != ERROR_WRITE_PROTECT) return false;
  con_message(MSG_READ_ONLY);
  con_newline();
  return true;
}

static int undo_sequence() {
  if (const int stop = run_start(); stop != 0) return stop;
  if (read_only_stop()) return RUN_ENTRIES_FAILED;
  con_newline();
  // What a killed run left goes first: the undo then gives back what that
  // run had completed.
  leftovers_remove();
  const bool undone = undo_apply();
  dir_sync_pending();
  leftovers_done();
  DosUnlockDir();
  undo_root_time();
  if (!undone) return RUN_ENTRIES_FAILED;
  con_message(MSG_UNDO_COMPLETE);
  con_number(run_counters.filesUpdated);
  failure_print();
  con_newline();
  con_newline();
  return failure_any() ? RUN_ENTRIES_FAILED : RUN_APPLIED;
}

static int run_sequence(bool checkOnly, bool keepUndo) {
  // The installation's directory before the lock file comes: what an undo
  // gives back.
  PATHEXACT rootBefore{};
  DosQueryPathExact("", &rootBefore);
  if (const int stop = run_start(); stop != 0) return stop;
  if (!locate_package()) return stop_unreadable();
  // A package of ours proves itself before any of it is decoded: damage that
  // decodes to a header with other flags could otherwise show a title or ask
  // for a password (and end as a wrong password) before the first pass finds
  // it. The digest costs one more sequential read of the compressed part.
  if (run_state.extended && !package_digest_matches()) return stop_unreadable();
  if (!open_package_stream()) return stop_unreadable();
  PackageHeader& header = run_state.header;
  restore_password(&header);
  strip_title(header.title);

  con_newline();
  if (header.flags & PKG_SHOW_TITLE) {
    ULONG written;
    DosWriteText(HF_STDERR, header.title, ULONG(strlen(header.title)), &written);
    DosWrite(HF_STDERR, "  ", 2, &written);
  }
  if ((header.flags & PKG_PASSWORD) && !check_password(header)) {
    con_message(MSG_INVALID_PASSWORD);
    DosClose(run_state.packageFile);
    return RUN_BAD_PASSWORD;
  }
  con_newline();

  // A check runs the verify pass alone, whatever the flags, and shows every
  // entry; it ends before the apply pass, with nothing changed.
  bool unwritable = false;
  PassResult first = checkOnly || (header.flags & PKG_VERIFY_FIRST) ? verify_pass(checkOnly, &unwritable) : check_pass();
  if (first == PASS_UNREADABLE) return stop_unreadable();
  if (first == PASS_TARGETS_FAILED) {
    con_message(MSG_MISSING_FILES);
    failure_print();
    con_newline();
    con_newline();
    DosClose(run_state.packageFile);
    return RUN_VERIFY_FAILED;
  }
  if (checkOnly) {
    // Directories that cannot be written: the update would go through, and
    // their entries would fail, listed as a run lists what failed.
    con_message(MSG_CHECK_COMPLETE);
    if (unwritable) failure_print();
    con_newline();
    con_newline();
    DosClose(run_state.packageFile);
    return unwritable ? RUN_ENTRIES_FAILED : RUN_APPLIED;
  }

  if (read_only_stop()) {
    DosClose(run_state.packageFile);
    return RUN_ENTRIES_FAILED;
  }
  if (!open_package_stream()) return stop_unreadable();
  con_newline();
  // What a run killed at the wrong moment left of ours goes first.
  leftovers_remove();
  undo_begin(keepUndo && !(run_state.packageOptions & PKG_OPTION_NO_UNDO), rootBefore);
  PassResult applied = apply_pass();
  // The last group lands, and what it holds is printed, also when the
  // package turned out unreadable on the way.
  group_close();
  dir_sync_pending();
  leftovers_done();
  undo_end();
  // The lock file goes too before the installation's own directory takes
  // its time: each name that comes or goes there changes it.
  DosUnlockDir();
  apply_top_info();
  if (applied == PASS_UNREADABLE) return stop_unreadable();
  DosClose(run_state.packageFile);
  run_state.packageFile = 0;
  bool failures = failure_any();
  report_print();
  owners_report();
  undo_report();
  con_newline();
  con_newline();
  return failures ? RUN_ENTRIES_FAILED : RUN_APPLIED;
}
