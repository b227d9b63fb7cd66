// The journal of our temporary files, so that a run killed at the wrong
// moment leaves nothing of ours behind for long.
//
// A temporary file has no name while it is written where the file system
// allows, and takes one right before it is renamed into place; elsewhere it
// is named from the start, and a new symbolic link is made under a
// temporary name too. Before the name exists, it is written to the journal
// "_PARVANE.JNL" in the installation's root: with the file's identity
// (device and inode) where the file exists already, else as a name about to
// be made. A run that ends normally deletes the journal; the next run in an
// installation where one was left behind deletes each file that is still
// under a recorded name with the recorded identity (or, for a name recorded
// before its file existed, that is a file or link of this user's), and
// nothing else: a user's file that has such a name is another file. A
// second kind of record finishes a backup that an atomic exchange had begun
// (see replace_with_temp). Only a journal that this user (or root) wrote and
// no one else may write is carried out, and only its records of temporary
// names. docs/journal.md describes the layout.
//
// Recording is best effort: when the journal cannot be written, a temporary
// file is simply not recorded, as before there was a journal.
#include <string.h>

#include "console/console.h"
#include "package/fields.h"
#include "update/dir_sync.h"
#include "update/leftovers.h"
#include "update/name_checks.h"
#include "update/replace.h"
#include "update/temp_file.h"
#include "update/update.h"

namespace {

constexpr char JOURNAL_NAME[] = "_PARVANE.JNL";
constexpr uint8_t JOURNAL_MAGIC[8] = {'P', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr uint8_t RECORD_TEMP = 'T';
constexpr uint8_t RECORD_BACKUP = 'B';
constexpr uint8_t RECORD_NAMED = 'N';  // a name about to be made: no identity yet
constexpr uint8_t RECORD_VOID = 0;     // a name that could not be made after all
constexpr uint8_t RECORD_JOURNAL = 'J';  // the journal's own identity, its first record
// The mode the journal is made with: a journal that others may write is
// never carried out.
constexpr ULONG JOURNAL_MODE = 0600;
// kind, 3 zero bytes, device and inode (64 bits each, little-endian), the
// recorded name and, for a backup, the name it is to take: 128 bytes each,
// NUL-terminated. A name longer than a field holds makes a long record:
// byte 1 is RECORD_LONG, and behind device and inode come the two names'
// lengths (2 bytes each) and the names themselves, no NUL.
constexpr uint32_t RECORD_HEAD = 4 + 8 + 8;
constexpr uint32_t RECORD_SIZE = RECORD_HEAD + NAME_FIELD_SIZE + NAME_FIELD_SIZE;
constexpr uint8_t RECORD_LONG = 'L';
constexpr uint32_t LONG_RECORD_MAX = RECORD_HEAD + 4 + TEMP_NAME_SIZE + NAME_SIZE_MAX;

// A record as read.
struct JournalRecord {
  uint8_t kind;
  FILEID id;
  char name[TEMP_NAME_SIZE];  // "" when the record has none its form allows
  char target[NAME_SIZE_MAX];
};

struct Journal {
  HFILE handle;
  bool open;
  bool refused;  // a file of that name that is not ours: never written
  bool keep;     // a record's work is not done: the journal stays for the next run
  bool unflushed;  // records written since the journal's last flush
  uint32_t size;   // bytes written: where the next record goes
};
Journal journal;

// The device number of the journal's file system when its records were
// written (its J record) and now. A file system may get another number at
// each mount (FUSE, network and btrfs file systems, a disk found in another
// order): a file on it keeps its inode, and is still the one recorded.
struct Renumbered {
  bool known;
  uint64_t then, now;
};
Renumbered renumbered;

// The file under name is the one recorded: the same inode on the same file
// system, which may have been given another device number since.
bool still_there(const char* name, const FILEID& id) {
  FILEID now;
  if (DosQueryPathId(name, &now) != NO_ERROR || now.inode != id.inode) return false;
  return now.device == id.device ||
         (renumbered.known && id.device == renumbered.then && now.device == renumbered.now);
}

// A recorded name must be one the engine could have made: inside the
// installation, not empty.
bool recorded_name(const char* name) { return name[0] != 0 && name_inside_installation(name, false); }

// A name of n bytes at field into name (room for room bytes): "" when it
// does not fit or holds a NUL, which no recorded name does.
void record_name(const uint8_t* field, uint32_t n, char* name, uint32_t room) {
  name[0] = 0;
  if (n >= room || memchr(field, 0, n) != nullptr) return;
  memcpy(name, field, n);
  name[n] = 0;
}

// Reads the next record of f into *r: 1 for one, 0 at the end (or a record
// cut short by a kill while it was written), -1 for bytes of no record's
// form, behind which nothing can be read.
int record_read(HFILE f, JournalRecord* r) {
  static uint8_t bytes[LONG_RECORD_MAX];
  ULONG got = 0;
  if (DosRead(f, bytes, RECORD_HEAD, &got) != NO_ERROR || got != RECORD_HEAD) return 0;
  r->kind = bytes[0];
  r->id = FILEID{get_le64(bytes + 4), get_le64(bytes + 12)};
  if (bytes[1] == 0) {
    if (DosRead(f, bytes, 2 * NAME_FIELD_SIZE, &got) != NO_ERROR || got != 2 * NAME_FIELD_SIZE) return 0;
    // A field without its NUL holds no name.
    const uint8_t* end = static_cast<const uint8_t*>(memchr(bytes, 0, NAME_FIELD_SIZE));
    record_name(bytes, end ? uint32_t(end - bytes) : UINT32_MAX, r->name, sizeof r->name);
    end = static_cast<const uint8_t*>(memchr(bytes + NAME_FIELD_SIZE, 0, NAME_FIELD_SIZE));
    record_name(bytes + NAME_FIELD_SIZE, end ? uint32_t(end - bytes - NAME_FIELD_SIZE) : UINT32_MAX, r->target,
                sizeof r->target);
    return 1;
  }
  if (bytes[1] != RECORD_LONG || DosRead(f, bytes, 4, &got) != NO_ERROR) return -1;
  if (got != 4) return 0;
  const uint32_t n = get_le16(bytes), t = get_le16(bytes + 2);
  if (n >= TEMP_NAME_SIZE || t >= NAME_SIZE_MAX) return -1;
  if (DosRead(f, bytes, n + t, &got) != NO_ERROR || got != n + t) return 0;
  record_name(bytes, n, r->name, sizeof r->name);
  record_name(bytes + n, t, r->target, sizeof r->target);
  return 1;
}

// Whether the last component of name is a temporary name of ours:
// "_UPDTEMP." and three letters A to Z, as temp_file.cpp makes them.
bool temporary_name(const char* name) {
  const char* last = strrchr(name, '\\');
  last = last ? last + 1 : name;
  if (strncmp(last, "_UPDTEMP.", 9) != 0 || strlen(last) != 12) return false;
  for (int i = 9; i < 12; i++)
    if (last[i] < 'A' || last[i] > 'Z') return false;
  return true;
}

// Carries out one record; false when the record is none the engine could
// have written (another kind, a name that is no temporary name of ours).
bool undo(const JournalRecord& r) {
  const char* name = r.name;
  const FILEID& id = r.id;
  const uint8_t kind = r.kind;
  if (kind == RECORD_VOID || kind == RECORD_JOURNAL) return true;
  if (kind != RECORD_TEMP && kind != RECORD_BACKUP && kind != RECORD_NAMED) return false;
  if (!recorded_name(name)) return false;
  if (!temporary_name(name)) return false;
  if (kind == RECORD_NAMED) {
    // Made after its record, if at all: whatever a file or link of this
    // user's stands under the temporary name is that one.
    if (DosQueryPathOwned(name) == NO_ERROR) DosDelete(name);
  } else if (!still_there(name, id)) {
    return true;
  } else if (kind == RECORD_TEMP) {
    DosDelete(name);
  } else if (recorded_name(r.target) && !file_exists(r.target)) {
    // The old version, swapped out of its place, takes its backup name.
    DosMove(name, r.target);
  }
  dir_sync_later(name);
  return true;
}

// Says once that the journal, or some of its records, are left alone.
void say_left_alone() {
  con_message(MSG_NOT_OURS);
  con_text(JOURNAL_NAME);
}

uint32_t journal_write(uint8_t kind, const FILEID& id, const char* name, const char* target);

bool journal_create() {
  if (journal.open) return true;
  if (journal.refused) return false;
  ULONG action, written;
  if (DosOpen(JOURNAL_NAME, &journal.handle, &action, 0, FILE_NORMAL,
              OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_NOINHERIT, nullptr) != NO_ERROR) {
    journal.refused = true;
    return false;
  }
  journal.open = true;
  // Whatever the umask: the next run trusts no journal that others may write.
  DosSetFileModeExact(journal.handle, JOURNAL_MODE);
  DosWrite(journal.handle, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC, &written);
  journal.size = written;
  // Its own identity first: the next run tells by it whether the file
  // system's device number changed in between.
  FILEID id;
  if (DosQueryFileId(journal.handle, &id) == NO_ERROR) journal_write(RECORD_JOURNAL, id, "", nullptr);
  return true;
}

// Appends a record; where it is, or 0 when it could not be written whole.
uint32_t journal_write(uint8_t kind, const FILEID& id, const char* name, const char* target) {
  if (!journal_create()) return 0;
  static uint8_t record[LONG_RECORD_MAX];
  const uint32_t n = uint32_t(strlen(name)), t = target ? uint32_t(strlen(target)) : 0;
  const bool fits = n < NAME_FIELD_SIZE && t < NAME_FIELD_SIZE;
  if (n >= TEMP_NAME_SIZE || t >= NAME_SIZE_MAX) return 0;
  const uint32_t size = fits ? RECORD_SIZE : RECORD_HEAD + 4 + n + t;
  memset(record, 0, fits ? RECORD_SIZE : RECORD_HEAD + 4);
  record[0] = kind;
  put_le64(record + 4, id.device);
  put_le64(record + 12, id.inode);
  if (fits) {
    memcpy(record + RECORD_HEAD, name, n);
    if (target) memcpy(record + RECORD_HEAD + NAME_FIELD_SIZE, target, t);
  } else {
    record[1] = RECORD_LONG;
    put_le16(record + RECORD_HEAD, uint16_t(n));
    put_le16(record + RECORD_HEAD + 2, uint16_t(t));
    memcpy(record + RECORD_HEAD + 4, name, n);
    if (target) memcpy(record + RECORD_HEAD + 4 + n, target, t);
  }
  ULONG written = 0;
  const uint32_t at = journal.size;
  DosWrite(journal.handle, record, size, &written);
  journal.size += written;
  journal.unflushed = true;
  return written == size ? at : 0;
}

}  // namespace

void leftovers_remove() {
  journal = Journal{};
  HFILE old;
  if (platform_open_read(JOURNAL_NAME, &old) != NO_ERROR) return;
  // A journal that another user could have written or changed names files
  // of that user's choosing: none of it is carried out.
  if (DosQueryFilePrivate(old) != NO_ERROR) {
    DosClose(old);
    journal.refused = true;
    say_left_alone();
    return;
  }
  // A journal whose magic a kill cut short (the file is created, then
  // written) holds a beginning of it, or nothing.
  uint8_t magic[sizeof JOURNAL_MAGIC];
  ULONG got = 0;
  if (DosRead(old, magic, sizeof magic, &got) != NO_ERROR || memcmp(magic, JOURNAL_MAGIC, got) != 0) {
    // Not ours: left as it is, and no journal this run.
    DosClose(old);
    journal.refused = true;
    return;
  }
  // Two passes: the backups first, so that an old version that an exchange
  // left under a temporary name is on its way before a record of a name
  // made earlier under that same temporary name (a link's, a named file's)
  // could take it for that file. A record cut short by a kill while it was
  // written is left out.
  static JournalRecord record;
  bool strangers = false;
  // The journal is the file it recorded as itself: its device number then
  // and now.
  FILEID self;
  renumbered = Renumbered{};
  if (record_read(old, &record) == 1 && record.kind == RECORD_JOURNAL && DosQueryFileId(old, &self) == NO_ERROR &&
      self.inode == record.id.inode)
    renumbered = Renumbered{true, record.id.device, self.device};
  for (int pass = 0; pass < 2; pass++) {
    ULONG at;
    DosSetFilePtr(old, LONG(sizeof JOURNAL_MAGIC), FILE_BEGIN, &at);
    int read;
    while ((read = record_read(old, &record)) == 1)
      if ((record.kind == RECORD_BACKUP) == (pass == 0) && !undo(record)) strangers = true;
    if (read < 0) strangers = true;
  }
  DosClose(old);
  if (strangers) say_left_alone();
  dir_sync_before_removal();
  DosDelete(JOURNAL_NAME);
}

void leftovers_record_temp(HFILE temp, const char* name) {
  FILEID id;
  if (DosQueryFileId(temp, &id) == NO_ERROR) journal_write(RECORD_TEMP, id, name, nullptr);
}

uint32_t leftovers_record_name(const char* name) { return journal_write(RECORD_NAMED, FILEID{0, 0}, name, nullptr); }

namespace {

// Rewrites the device, inode and kind of the record at offset at in place
// (its form, byte 1, stays), and goes on at the journal's end. Only N
// records change, and the identity goes first: a kill between the two
// writes leaves an N record, which names what stands under its name
// whatever identity it holds.
void record_becomes(uint32_t at, uint8_t kind, const FILEID& id) {
  if (!journal.open || at < sizeof JOURNAL_MAGIC) return;
  uint8_t ids[16];
  put_le64(ids, id.device);
  put_le64(ids + 8, id.inode);
  ULONG pos, written;
  if (DosSetFilePtr(journal.handle, LONG(at + 4), FILE_BEGIN, &pos) != NO_ERROR) return;
  DosWrite(journal.handle, ids, sizeof ids, &written);
  if (written == sizeof ids && DosSetFilePtr(journal.handle, LONG(at), FILE_BEGIN, &pos) == NO_ERROR)
    DosWrite(journal.handle, &kind, 1, &written);
  DosSetFilePtr(journal.handle, LONG(journal.size), FILE_BEGIN, &pos);
}

}  // namespace

void leftovers_cancel_name(uint32_t at) { record_becomes(at, RECORD_VOID, FILEID{0, 0}); }

void leftovers_name_made(uint32_t at, const FILEID& id) {
  // From now on the record holds the file or link by its identity: another
  // file that takes the name later (the old version an exchange puts there)
  // is not this one.
  record_becomes(at, RECORD_TEMP, id);
}

bool leftovers_take_flush(HFILE* handle) {
  if (!journal.open || !journal.unflushed) return false;
  journal.unflushed = false;
  *handle = journal.handle;
  return true;
}

void leftovers_flush() {
  if (!journal.open || !journal.unflushed) return;
  journal.unflushed = false;
  DosResetBuffer(journal.handle);
}

void leftovers_record_backup(const char* temp, const char* oldName, const char* backupName) {
  FILEID id;
  if (DosQueryPathId(oldName, &id) != NO_ERROR) return;
  // On the disk before the exchange: after a power cut the old version
  // could otherwise stand under the temporary name with no record of it.
  journal_write(RECORD_BACKUP, id, temp, backupName);
  leftovers_flush();
}

void leftovers_keep() { journal.keep = true; }

void leftovers_done() {
  if (!journal.open) return;
  DosClose(journal.handle);
  journal.open = false;
  if (journal.keep) return;
  // Every temporary file of the run is in place or gone: the journal has
  // nothing more to say once the renames it covered are on the disk.
  dir_sync_pending();
  DosDelete(JOURNAL_NAME);
}
