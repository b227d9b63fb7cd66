// The way back: the undo folder, its record, and the --undo run
// (update/undo.h, docs/undo.md).
//
// Every old version stays the file it was: a second name in the folder
// (a hard link) is made before the rename or deletion takes its own name
// away, so it keeps its contents, mode, owner, attributes and time, and
// nothing is copied. The record says, name by name and in the order of the
// changes, what stood there before: kind 'K' a file, link or node now kept
// as the folder's file of that number, 'A' nothing, 'S' the owner, mode and
// time of what keeps its place (a directory among them, made again when it
// is gone), 'L' a version that could not be kept. Each record is written
// before its change; a run killed between the two leaves a record whose
// change did not happen, which the undo finds so and passes over.
#include "update/undo.h"

#include <string.h>

#include "console/console.h"
#include "package/extension.h"
#include "package/fields.h"
#include "package/names.h"
#include "report/report.h"
#include "update/dir_sync.h"
#include "update/group.h"
#include "update/name_checks.h"
#include "update/update.h"
#include "update/user_files.h"

namespace {

constexpr char RECORD_NAME[] = "RECORD";
constexpr uint8_t UNDO_MAGIC[8] = {'P', 'V', 'U', 'N', 'D', 'O', '0', '1'};
// The head: magic, state (0 while its run goes on, 1 once it ended), 4 zero bytes.
constexpr uint32_t HEAD_SIZE = 16;
constexpr uint32_t STATE_AT = 8;
// Byte 12 is 1 when the run's names were exact (its package's options), 0
// when they compared without regard to case: the undo finds them by the
// same rule.
constexpr uint32_t RULE_AT = 12;
// A record that could not be written whole says 2: it does not lead back,
// and the undo refuses it.
// A record cut short before its head was whole (its run killed right after
// making it) holds no change: STATE_EMPTY, as record_open reads it.
constexpr uint32_t STATE_RUNNING = 0, STATE_COMPLETE = 1, STATE_BROKEN = 2, STATE_EMPTY = 3;
// A record the undo has carried out becomes DONE, so that an undo killed
// and run again does not take what it gave back for the user's.
constexpr uint8_t KEPT = 'K', ABSENT = 'A', STATE = 'S', LOST = 'L', DONE = 'D';
constexpr uint16_t FLAG_DIGEST = 0x0001;
// A record: a fixed head of RECORD_HEAD bytes, the name (its length in the
// head, no NUL), and the name's length again, so that the undo walks the
// records from the last to the first (docs/undo.md).
// The head: kind, made, flags (2), the kind of path found (1), 3 zero,
// number (4), kept size (8), made size (8), made checksum (2), name length
// (2), mode, uid, gid, nanoseconds (4 each), seconds (8), digest (32),
// identity (16).
constexpr uint32_t NAME_LENGTH_AT = 30;
constexpr uint32_t RECORD_HEAD = 104;
constexpr uint32_t RECORD_TAIL = 2;
constexpr uint32_t RECORD_MAX = RECORD_HEAD + (NAME_SIZE_MAX - 1) + RECORD_TAIL;
static_assert(NAME_SIZE_MAX - 1 <= 0xFFFF, "a name's length takes 2 bytes");
// The record's offsets are set as signed 32-bit file positions.
constexpr uint32_t RECORD_FILE_MAX = 0x7FFFFFFF;
// Folder names: the folder, a separator, 8 hex digits or the record's name.
constexpr uint32_t FOLDER_NAME_SIZE = sizeof UNDO_FOLDER + 1 + 8 + 1;

struct UndoRecord {
  uint8_t kind;
  UndoNew made;
  PATHEXACT before;  // kind, mode, owner, time and size of what stood there
  uint32_t number;   // KEPT: the folder's file
  const char* name;  // NUL-terminated; a record read: in recordBytes
};

// The one record being written or read.
uint8_t recordBytes[RECORD_MAX];

struct UndoState {
  HFILE handle;      // the record, open for appending (open)
  bool open;         // the record is open
  bool active;       // this run keeps its way back: the record is whole so far
  bool pending;      // the folder begins with the run's first change
  bool keep;         // and a new record with it
  bool changed;      // the run changed something
  bool reported;     // after the run: it kept its way back, of room bytes
  bool unflushed;    // records written since the last flush
  bool linked;       // names made in the folder since its last flush
  uint32_t size;     // bytes of the record
  uint32_t next;     // the number of the next kept file
  uint64_t room;     // bytes the kept files take
};
UndoState undo;
PATHEXACT rootState;  // the installation's directory before the run

void folder_name(const char* folder, uint32_t number, char* out) {
  static const char hex[] = "0123456789ABCDEF";
  size_t n = strlen(folder);
  memcpy(out, folder, n);
  out[n++] = '\\';
  for (int shift = 28; shift >= 0; shift -= 4) out[n++] = hex[(number >> shift) & 15];
  out[n] = 0;
}

void record_name(const char* folder, char* out) {
  size_t n = strlen(folder);
  memcpy(out, folder, n);
  out[n] = '\\';
  memcpy(out + n + 1, RECORD_NAME, sizeof RECORD_NAME);
}

// Into recordBytes, with the name of n bytes; the record's length.
uint32_t encode(const UndoRecord& r, uint32_t n) {
  uint8_t* p = recordBytes;
  memset(p, 0, RECORD_HEAD);
  p[0] = r.kind;
  p[1] = r.made.made;
  put_le16(p + 2, r.made.hasDigest ? FLAG_DIGEST : 0);
  p[4] = r.before.kind;
  put_le32(p + 8, r.number);
  put_le64(p + 12, r.before.size);
  put_le64(p + 20, r.made.size);
  put_le16(p + 28, r.made.checksum);
  put_le16(p + NAME_LENGTH_AT, uint16_t(n));
  put_le32(p + 32, r.before.mode);
  put_le32(p + 36, r.before.uid);
  put_le32(p + 40, r.before.gid);
  put_le32(p + 44, r.before.mtimeNanoseconds);
  put_le64(p + 48, uint64_t(r.before.mtimeSeconds));
  memcpy(p + 56, r.made.digest, SHA256_DIGEST_SIZE);
  put_le64(p + 88, r.made.id.device);
  put_le64(p + 96, r.made.id.inode);
  memcpy(p + RECORD_HEAD, r.name, n);
  put_le16(p + RECORD_HEAD + n, uint16_t(n));
  return RECORD_HEAD + n + RECORD_TAIL;
}

// Reads the record that begins at at into recordBytes, reading nothing at or
// past end: the offset of the record behind it, 0 when no whole record
// begins there (a name length beyond NAME_SIZE_MAX - 1, a record that runs
// past end, two lengths that differ). The records end at the first such
// place: what follows is a record its run did not finish.
ULONG record_read(HFILE handle, ULONG at, ULONG end) {
  uint8_t* p = recordBytes;
  ULONG got = 0;
  if (end - at < RECORD_HEAD + RECORD_TAIL || DosReadAt(handle, at, p, RECORD_HEAD, &got) != NO_ERROR ||
      got != RECORD_HEAD)
    return 0;
  const uint32_t n = get_le16(p + NAME_LENGTH_AT), rest = n + RECORD_TAIL;
  if (n > NAME_SIZE_MAX - 1 || end - at - RECORD_HEAD < rest ||
      DosReadAt(handle, at + RECORD_HEAD, p + RECORD_HEAD, rest, &got) != NO_ERROR || got != rest ||
      get_le16(p + RECORD_HEAD + n) != n)
    return 0;
  return at + RECORD_HEAD + rest;
}

// The record read last (record_read); false for one no run of ours wrote:
// another kind, a name that holds a NUL or that reaches outside the
// installation or into the folder.
bool decode(UndoRecord* r) {
  uint8_t* p = recordBytes;
  r->kind = p[0];
  r->made = undo_new(UndoMade(p[1]));
  r->made.hasDigest = (get_le16(p + 2) & FLAG_DIGEST) != 0;
  r->before.kind = PathKind(p[4]);
  r->number = get_le32(p + 8);
  r->before.size = get_le64(p + 12);
  r->made.size = get_le64(p + 20);
  r->made.checksum = get_le16(p + 28);
  r->before.mode = get_le32(p + 32) & EXT_MODE_BITS;
  r->before.uid = get_le32(p + 36);
  r->before.gid = get_le32(p + 40);
  r->before.mtimeNanoseconds = get_le32(p + 44);
  r->before.mtimeSeconds = int64_t(get_le64(p + 48));
  memcpy(r->made.digest, p + 56, SHA256_DIGEST_SIZE);
  r->made.id = FILEID{get_le64(p + 88), get_le64(p + 96)};
  const uint32_t n = get_le16(p + NAME_LENGTH_AT);
  char* name = reinterpret_cast<char*>(p + RECORD_HEAD);
  if (memchr(name, 0, n) != nullptr) return false;
  name[n] = 0;  // over the length behind it, checked already
  r->name = name;
  if (r->before.mtimeNanoseconds >= EXT_NANOSECONDS || r->made.made > MADE_ANY_FILE) return false;
  if (!name_inside_installation(r->name, false) || name_in_undo_folder(r->name)) return false;
  return r->kind == KEPT || r->kind == ABSENT || r->kind == STATE || r->kind == LOST || r->kind == DONE;
}

bool exists(const char* name) {
  PATHEXACT x;
  return DosQueryPathExact(name, &x) == NO_ERROR;
}

// Opens the record of folder when it is ours: a regular file this user or
// root wrote and no one else may write, with our magic. *state its state.
// What the last record opened says of its run's names (RULE_AT).
bool recordNamesExact;

bool record_open(const char* folder, HFILE* handle, uint32_t* state, bool write) {
  char name[FOLDER_NAME_SIZE];
  record_name(folder, name);
  ULONG action;
  if (DosOpen(name, handle, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
              (write ? OPEN_ACCESS_READWRITE : OPEN_ACCESS_READONLY) | OPEN_SHARE_DENYNONE | OPEN_FLAGS_NOINHERIT,
              nullptr) != NO_ERROR)
    return false;
  uint8_t head[HEAD_SIZE];
  ULONG got = 0;
  if (DosQueryFilePrivate(*handle) == NO_ERROR && DosRead(*handle, head, HEAD_SIZE, &got) == NO_ERROR &&
      memcmp(head, UNDO_MAGIC, got < sizeof UNDO_MAGIC ? got : sizeof UNDO_MAGIC) == 0) {
    *state = got == HEAD_SIZE ? get_le32(head + STATE_AT) : STATE_EMPTY;
    recordNamesExact = got == HEAD_SIZE && head[RULE_AT] == 1;
    return true;
  }
  DosClose(*handle);
  return false;
}

// The end of an open record file: where its records must end.
ULONG record_end(HFILE handle) {
  ULONG end;
  return DosSetFilePtr(handle, 0, FILE_END, &end) == NO_ERROR && end > HEAD_SIZE ? end : HEAD_SIZE;
}

// Removes a folder of ours: its kept files, its record, the folder itself
// (which stays when anything else is in it).
void folder_remove(const char* folder) {
  HFILE handle;
  uint32_t state;
  if (!record_open(folder, &handle, &state, false)) return;
  const ULONG end = record_end(handle);
  char kept[FOLDER_NAME_SIZE];
  for (ULONG at = HEAD_SIZE, next; (next = record_read(handle, at, end)) != 0; at = next) {
    UndoRecord r;
    if (!decode(&r) || r.kind != KEPT) continue;
    folder_name(folder, r.number, kept);
    DosDelete(kept);
  }
  DosClose(handle);
  record_name(folder, kept);
  DosDelete(kept);
  DosDeleteDir(folder);
  dir_sync_later(folder);
}

void say_not_ours() {
  con_message(MSG_NOT_OURS);
  con_text(UNDO_FOLDER);
}

void state_write(HFILE handle, uint32_t state);

// Appends a record; false when it could not be written whole. A record with
// a record missing leads nowhere: it says so, and no more is kept this run.
// (Every name the engine works with is shorter than NAME_SIZE_MAX.)
bool record_write(const UndoRecord& r) {
  const uint32_t n = uint32_t(strnlen(r.name, NAME_SIZE_MAX));
  uint32_t length = 0;
  ULONG written = 0;
  if (n < NAME_SIZE_MAX && undo.size <= RECORD_FILE_MAX - RECORD_MAX) {
    length = encode(r, n);
    DosWrite(undo.handle, recordBytes, length, &written);
  }
  undo.size += written;
  undo.unflushed = true;
  if (length != 0 && written == length) return true;
  state_write(undo.handle, STATE_BROKEN);
  undo.active = false;
  return false;
}

// Rewrites the kind of the record at at, and goes on at the end.
void record_becomes(uint32_t at, uint8_t kind) {
  ULONG pos, written;
  if (DosSetFilePtr(undo.handle, LONG(at), FILE_BEGIN, &pos) == NO_ERROR) DosWrite(undo.handle, &kind, 1, &written);
  DosSetFilePtr(undo.handle, LONG(undo.size), FILE_BEGIN, &pos);
}

void state_write(HFILE handle, uint32_t state) {
  uint8_t word[4];
  put_le32(word, state);
  ULONG pos, written;
  if (DosSetFilePtr(handle, LONG(STATE_AT), FILE_BEGIN, &pos) == NO_ERROR) DosWrite(handle, word, 4, &written);
}

// Takes up the record of a run that was killed: its names are kept already.
// A record its run did not finish is written over.
void record_continue() {
  const ULONG end = record_end(undo.handle);
  ULONG at = HEAD_SIZE;
  for (ULONG next; (next = record_read(undo.handle, at, end)) != 0; at = next) {
    UndoRecord r;
    if (!decode(&r)) continue;
    name_mark(r.kind == STATE ? MARK_UNDO_STATE : MARK_UNDO_KEPT, r.name);
    if (r.kind != STATE && r.made.made == MADE_NOTHING) name_mark(MARK_UNDO_EMPTIED, r.name);
    if (r.kind == KEPT) {
      if (r.number >= undo.next) undo.next = r.number + 1;
      if (r.before.kind == PATH_FILE) undo.room += r.before.size;
    }
  }
  undo.size = at;
  ULONG pos;
  DosSetFilePtr(undo.handle, LONG(undo.size), FILE_BEGIN, &pos);
}

void parent_of(const char* name, char* parent) {
  const char* slash = strrchr(name, '\\');
  const size_t n = slash ? size_t(slash - name) : 0;
  memcpy(parent, name, n);
  parent[n] = 0;
}

}  // namespace

UndoNew undo_new_file(const EntryRecord& entry, const ExtensionData* info) {
  UndoNew n = undo_new(MADE_FILE);
  n.size = entry.newSize;
  n.checksum = entry.newChecksum;
  if (info != nullptr && (info->flags & EXT_HAS_NEW_DIGEST)) {
    n.hasDigest = true;
    memcpy(n.digest, info->newDigest, SHA256_DIGEST_SIZE);
  }
  return n;
}

void undo_begin(bool keep, const PATHEXACT& rootBefore) {
  undo = UndoState{};
  rootState = rootBefore;
  HFILE handle;
  uint32_t state;
  const bool ours = record_open(UNDO_FOLDER, &handle, &state, true);
  if (!ours && exists(UNDO_FOLDER)) {
    // Not this program's: left as it is, and no way back this run.
    say_not_ours();
    return;
  }
  if (ours && state == STATE_EMPTY) {
    DosClose(handle);
    folder_remove(UNDO_FOLDER);
  } else if (ours && state == STATE_RUNNING && keep) {
    // A run that was killed: this one goes on with its record, so that the
    // undo leads back to before that run.
    undo.handle = handle;
    undo.open = undo.active = true;
    record_continue();
    return;
  } else if (ours) {
    DosClose(handle);
  }
  // The folder begins with the run's first change: a run that changes
  // nothing (a second run of the same update) leaves the undo as it is.
  undo.pending = true;
  undo.keep = keep;
}

namespace {

// Before the run's first change: a finished undo folder is set aside, to go
// once this run is complete (it leads back from a state that is no more),
// and with keep a new one begins. Whether this run keeps its way back.
bool undo_started() {
  undo.changed = true;
  if (!undo.pending) return undo.active;
  undo.pending = false;
  if (exists(UNDO_FOLDER)) {
    if (exists(UNDO_FOLDER_PREVIOUS)) folder_remove(UNDO_FOLDER_PREVIOUS);
    if (DosMove(UNDO_FOLDER, UNDO_FOLDER_PREVIOUS) != NO_ERROR) return false;
    dir_sync_later(UNDO_FOLDER);
  }
  if (!undo.keep) return false;
  char name[FOLDER_NAME_SIZE];
  record_name(UNDO_FOLDER, name);
  ULONG action, written;
  // Only its owner may look into it: it holds old versions, some of which
  // may have been readable only through a directory that is not.
  if (DosCreateDir(UNDO_FOLDER, nullptr) != NO_ERROR || DosSetPathModeExact(UNDO_FOLDER, 0700) != NO_ERROR ||
      DosOpen(name, &undo.handle, &action, 0, FILE_NORMAL, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_NOINHERIT, nullptr) != NO_ERROR)
    return false;
  DosSetFileModeExact(undo.handle, 0600);
  uint8_t head[HEAD_SIZE] = {};
  memcpy(head, UNDO_MAGIC, sizeof UNDO_MAGIC);
  head[RULE_AT] = name_rule() == NAMES_EXACT ? 1 : 0;
  DosWrite(undo.handle, head, HEAD_SIZE, &written);
  undo.size = written;
  undo.open = undo.active = written == HEAD_SIZE;
  // The installation's directory as it was before the lock file, the
  // journal and this folder came.
  UndoRecord root{STATE, undo_new(MADE_NOTHING), rootState, 0, ""};
  record_write(root);
  name_mark(MARK_UNDO_STATE, "");
  return undo.active;
}

}  // namespace

void undo_keep_state(const char* name, const ExtensionData* stamp) {
  if (!undo.active && !undo.pending) {
    undo.changed = true;
    return;
  }
  if (name_marked(MARK_UNDO_STATE, name) || name_marked(MARK_UNDO_KEPT, name)) return;
  UndoRecord r{STATE, undo_new(MADE_NOTHING), {}, 0, name};
  if (DosQueryPathExact(name, &r.before) != NO_ERROR) return;  // nothing there to give back
  // A stamp that finds what it gives there already changes nothing.
  const PATHEXACT& b = r.before;
  if (stamp != nullptr && (!(stamp->flags & EXT_HAS_MODE) || stamp->mode == b.mode) &&
      (!(stamp->flags & EXT_HAS_TIME) ||
       (stamp->mtimeSeconds == b.mtimeSeconds && stamp->mtimeNanoseconds == b.mtimeNanoseconds)))
    return;
  if (!undo_started()) return;
  name_mark(MARK_UNDO_STATE, name);
  record_write(r);
}

void undo_keep(const char* name, const UndoNew& made) {
  if (!undo.active && !undo.pending) return;
  UndoRecord r{ABSENT, made, {}, 0, name};
  const bool there = DosQueryPathExact(name, &r.before) == NO_ERROR;
  // A delete that finds nothing, a directory made that is there: no change
  // (a second run of the update), nothing to keep.
  if (made.made == MADE_NOTHING ? !there : made.made == MADE_DIRECTORY && there && r.before.kind == PATH_DIRECTORY)
    return;
  if (!undo_started()) return;
  if (name_marked(MARK_UNDO_KEPT, name)) {
    // A name the run emptied and now fills again (a file that becomes a
    // link: its delete, then the link): what it puts there goes first.
    if (made.made != MADE_NOTHING && name_marked(MARK_UNDO_EMPTIED, name)) record_write(r);
    return;
  }
  char parent[NAME_SIZE_MAX];
  parent_of(name, parent);
  undo_keep_state(parent);
  name_mark(MARK_UNDO_KEPT, name);
  if (made.made == MADE_NOTHING) name_mark(MARK_UNDO_EMPTIED, name);
  if (there) r.kind = r.before.kind == PATH_DIRECTORY ? STATE : KEPT;
  if (r.kind != KEPT) {
    record_write(r);
    return;
  }
  r.number = undo.next++;
  const uint32_t at = undo.size;
  if (!record_write(r)) return;
  char kept[FOLDER_NAME_SIZE];
  folder_name(UNDO_FOLDER, r.number, kept);
  // A file on another file system, or one without hard links, cannot be
  // kept without a copy: the change goes on, and the undo says so.
  if (DosLink(name, kept) != NO_ERROR) return record_becomes(at, LOST);
  undo.linked = true;
  if (r.before.kind == PATH_FILE) undo.room += r.before.size;
}

bool undo_take_flush(HFILE* handle) {
  if (!undo.open || !undo.unflushed) return false;
  undo.unflushed = false;
  *handle = undo.handle;
  return true;
}

void undo_sync_folder() {
  if (!undo.linked) return;
  undo.linked = false;
  char name[FOLDER_NAME_SIZE];
  record_name(UNDO_FOLDER, name);
  DosSyncDir(name);
}

void undo_end() {
  if (undo.open) {
    if (undo.active) state_write(undo.handle, STATE_COMPLETE);
    DosResetBuffer(undo.handle);
    DosClose(undo.handle);
    undo_sync_folder();
  }
  // The way back from before: it went aside at this run's first change.
  if (undo.changed && exists(UNDO_FOLDER_PREVIOUS)) folder_remove(UNDO_FOLDER_PREVIOUS);
  // Nothing more is kept: only the room stays, for the report.
  const UndoState done = undo;
  undo = UndoState{};
  undo.room = done.room;
  undo.reported = done.open;
}

void undo_report() {
  if (!undo.reported) return;
  // Whole KiB, rounded up, in decimal.
  uint64_t k = (undo.room + 1023) / 1024;
  char digits[24];
  size_t at = sizeof digits - 1;
  digits[at] = 0;
  do {
    digits[--at] = char('0' + k % 10);
    k /= 10;
  } while (k != 0);
  con_message(MSG_UNDO_ROOM);
  con_text(digits + at);
  con_text("KiB");
}

// --- The undo run -----------------------------------------------------------

namespace {

PATHEXACT rootTime;
bool rootTimeKnown;

// Whether what stands under the record's name now is what the run put
// there (now: what stands there).
bool runs_version(const UndoRecord& r, const PATHEXACT& now) {
  switch (r.made.made) {
    case MADE_FILE: {
      if (now.kind != PATH_FILE || now.size != r.made.size) return false;
      const FileChecksum sum = file_checksum(r.name, r.made.hasDigest);
      return sum.readable && sum.checksum == r.made.checksum &&
             (!r.made.hasDigest || sha256_equal(sum.digest, r.made.digest));
    }
    case MADE_LINK: return now.kind == PATH_LINK;
    case MADE_NODE: return now.kind == PATH_OTHER;
    case MADE_DIRECTORY: return now.kind == PATH_DIRECTORY;
    case MADE_SECOND_NAME: return now.id.device == r.made.id.device && now.id.inode == r.made.id.inode;
    case MADE_ANY_FILE: return now.kind == PATH_FILE;
    default: return false;
  }
}

// The user's file under the record's name is kept beside it before the
// name is given back; false when it cannot be.
bool keep_users(const UndoRecord& r) {
  char copy[NAME_SIZE_MAX];
  if (!keep_users_file(r.name, copy)) return false;
  con_message(MSG_USER_FILE_KEPT);
  con_text(copy);
  return true;
}

void restore_failed(const UndoRecord& r, int16_t message) {
  entry_failure_line(message);
  failure_add(ENT_UPDATE, r.name[0] ? r.name : ".", DosQueryLastReason());
}

// The owner, mode and time the record holds, given back to what stands
// under its name; a directory that is gone is made again first.
void restore_state(const UndoRecord& r) {
  PATHEXACT now;
  if (r.name[0] == 0) {
    // The installation's directory takes its time last (undo_root_time).
    rootTime = r.before;
    rootTimeKnown = true;
    return;
  }
  if (DosQueryPathExact(r.name, &now) != NO_ERROR) {
    if (r.before.kind != PATH_DIRECTORY) return;
    con_message(MSG_CREATING_DIR);
    con_text(r.name);
    if (DosCreateDir(r.name, nullptr) != NO_ERROR) return restore_failed(r, MSG_MKDIR_FAILED);
    dir_sync_created(r.name);
    con_message(MSG_SUCCESSFUL);
    if (DosQueryPathExact(r.name, &now) != NO_ERROR) return;
  }
  bool ok = true, set;
  if (now.uid != r.before.uid || now.gid != r.before.gid)
    ok = DosSetPathOwner(r.name, r.before.uid, r.before.gid, &set) == NO_ERROR;
  if (now.kind != PATH_LINK) ok = DosSetPathModeExact(r.name, r.before.mode) == NO_ERROR && ok;
  ok = DosSetPathTimeExact(r.name, r.before.mtimeSeconds, r.before.mtimeNanoseconds) == NO_ERROR && ok;
  if (!ok) failure_add(ENT_UPDATE, r.name, DosQueryLastReason());
}

void restore(const UndoRecord& r) {
  if (r.kind == DONE) return;
  if (r.kind == STATE) return restore_state(r);
  PATHEXACT now, kept;
  char keptName[FOLDER_NAME_SIZE];
  const bool present = DosQueryPathExact(r.name, &now) == NO_ERROR;
  if (r.kind == KEPT) {
    folder_name(UNDO_FOLDER, r.number, keptName);
    // Given back already, or its change never happened.
    if (DosQueryPathExact(keptName, &kept) != NO_ERROR) return;
    if (present && now.id.device == kept.id.device && now.id.inode == kept.id.inode) {
      DosDelete(keptName);
      return;
    }
  }
  if (r.kind == ABSENT && !present) return;
  con_message(MSG_RESTORING);
  con_text(r.name);
  if (r.kind == LOST) return restore_failed(r, MSG_UNDO_LOST);
  const bool runs = present && runs_version(r, now);
  if (r.kind == ABSENT && now.kind == PATH_DIRECTORY) {
    // A directory the run made goes when it is empty; one with files in it
    // holds the user's, and stays.
    if (!runs || DosDeleteDir(r.name) != NO_ERROR) return restore_failed(r, MSG_RMDIR_FAILED);
    dir_sync_later(r.name);
    con_message(MSG_SUCCESSFUL);
    run_counters.filesUpdated++;
    return;
  }
  if (present && now.kind == PATH_DIRECTORY) return restore_failed(r, MSG_REPLACE_FAILED);
  if (present && !runs && !keep_users(r)) return restore_failed(r, MSG_REPLACE_FAILED);
  APIRET rc;
  if (r.kind == ABSENT) {
    dir_sync_before_removal();
    rc = DosDelete(r.name);
    dir_sync_later(r.name);
  } else {
    rc = present ? DosReplace(keptName, r.name) : DosMove(keptName, r.name);
    dir_sync_created(r.name);
  }
  if (rc != NO_ERROR) return restore_failed(r, MSG_REPLACE_FAILED);
  con_message(MSG_SUCCESSFUL);
  run_counters.filesUpdated++;
}

}  // namespace

bool undo_apply() {
  undo = UndoState{};
  HFILE handle;
  uint32_t state;
  rootTimeKnown = false;
  const bool ours = record_open(UNDO_FOLDER, &handle, &state, true);
  if (ours && state == STATE_BROKEN) {
    // Its run could not write all it did: it leads nowhere exact.
    DosClose(handle);
    con_message(MSG_RESTORING);
    con_text(UNDO_FOLDER);
    con_message(MSG_UNDO_LOST);
    failure_add(ENT_UPDATE, UNDO_FOLDER);
    return true;
  }
  if (ours && state == STATE_EMPTY) {
    DosClose(handle);
    folder_remove(UNDO_FOLDER);
  }
  // An undo killed as it removed its folder left it without a record:
  // that undo is complete once the folder is gone.
  if (!ours && exists(UNDO_FOLDER) && DosDeleteDir(UNDO_FOLDER) == NO_ERROR) {
    dir_sync_later(UNDO_FOLDER);
    return true;
  }
  if (!ours || state == STATE_EMPTY) {
    if (exists(UNDO_FOLDER)) {
      say_not_ours();
      failure_add(ENT_UPDATE, UNDO_FOLDER);
      return true;
    }
    con_message(MSG_UNDO_NOTHING);
    return false;
  }
  // The names go back by the rule the update found them by: a package of
  // exact names tells README from readme.
  name_rule_set(recordNamesExact ? NAMES_EXACT : NAMES_FOLD_CASE);
  platform_forget_directories();
  // The last change first: each name goes back through the states the run
  // gave it, to the one it had before the run. The records end where the
  // first that is not whole begins; from there each record's length behind
  // it leads to the one before.
  const ULONG end = record_end(handle);
  ULONG whole = HEAD_SIZE;
  for (ULONG next; (next = record_read(handle, whole, end)) != 0;) whole = next;
  for (ULONG at = whole; at > HEAD_SIZE;) {
    uint8_t length[RECORD_TAIL] = {};
    ULONG got;
    DosReadAt(handle, at - RECORD_TAIL, length, RECORD_TAIL, &got);
    const ULONG size = RECORD_HEAD + get_le16(length) + RECORD_TAIL;
    if (at - HEAD_SIZE < size || record_read(handle, at - size, at) != at) {
      // Whole a moment ago: the record cannot be read, and stays.
      failure_add(ENT_UPDATE, UNDO_FOLDER);
      break;
    }
    at -= size;
    UndoRecord r;
    if (!decode(&r)) continue;
    DosClearLastReason();
    const uint32_t failuresBefore = failure_list.writePos + failure_list.dropped;
    restore(r);
    if (r.kind == DONE || failure_list.writePos + failure_list.dropped != failuresBefore) continue;
    ULONG pos, written;
    const uint8_t done = DONE;
    if (DosSetFilePtr(handle, LONG(at), FILE_BEGIN, &pos) == NO_ERROR)
      DosWrite(handle, &done, 1, &written);
  }
  DosClose(handle);
  dir_sync_pending();
  // What could not be given back keeps its folder, so that the undo can be
  // run again once the way is clear.
  if (failure_any()) return true;
  folder_remove(UNDO_FOLDER);
  // A run killed while it kept its own way back had set the way back from
  // before it aside: it is the installation's undo again.
  if (exists(UNDO_FOLDER_PREVIOUS)) DosMove(UNDO_FOLDER_PREVIOUS, UNDO_FOLDER);
  dir_sync_pending();
  return true;
}

void undo_root_time() {
  if (rootTimeKnown) DosSetPathTimeExact("", rootTime.mtimeSeconds, rootTime.mtimeNanoseconds);
}
