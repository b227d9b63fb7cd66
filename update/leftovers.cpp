// The journal of our temporary files, so that a run killed at the wrong
// moment leaves nothing of ours behind for long.
//
// A temporary file has no name while it is written where the file system
// allows, and takes one right before it is renamed into place; elsewhere it
// is named from the start. Before it has a name, its name and its identity
// (device and inode) are written to the journal "_PARVANE.JNL" in the
// installation's root. A run that ends normally deletes the journal; the
// next run in an installation where one was left behind deletes each file
// that is still under a recorded name with the recorded identity, and
// nothing else: a user's file that has such a name is another file. A second
// kind of record finishes a backup that an atomic exchange had begun (see
// replace_with_temp). docs/journal.md describes the layout.
//
// Recording is best effort: when the journal cannot be written, a temporary
// file is simply not recorded, as before there was a journal.
#include <string.h>

#include "update/dir_sync.h"
#include "update/leftovers.h"
#include "update/name_checks.h"
#include "update/replace.h"
#include "update/update.h"

namespace {

constexpr char JOURNAL_NAME[] = "_PARVANE.JNL";
constexpr uint8_t JOURNAL_MAGIC[8] = {'P', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr uint8_t RECORD_TEMP = 'T';
constexpr uint8_t RECORD_BACKUP = 'B';
// kind, 3 zero bytes, device and inode (64 bits each, little-endian), the
// recorded name and, for a backup, the name it is to take: 128 bytes each,
// NUL-terminated.
constexpr uint32_t RECORD_SIZE = 4 + 8 + 8 + NAME_FIELD_SIZE + NAME_FIELD_SIZE;

struct Journal {
  HFILE handle;
  bool open;
  bool refused;  // a file of that name that is not ours: never written
  bool keep;     // a record's work is not done: the journal stays for the next run
};
Journal journal;

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

bool same_id(const FILEID& a, const FILEID& b) { return a.device == b.device && a.inode == b.inode; }

// The file under name is the one recorded.
bool still_there(const char* name, const FILEID& id) {
  FILEID now;
  return DosQueryPathId(name, &now) == NO_ERROR && same_id(now, id);
}

// A recorded name must be one the engine could have made: inside the
// installation, NUL-terminated within its field.
bool recorded_name(const uint8_t* field, char* name) {
  if (memchr(field, 0, NAME_FIELD_SIZE) == nullptr) return false;
  memcpy(name, field, NAME_FIELD_SIZE);
  return name[0] != 0 && name_inside_installation(name, false);
}

void undo(const uint8_t* record) {
  char name[NAME_FIELD_SIZE], target[NAME_FIELD_SIZE];
  FILEID id = {get_le64(record + 4), get_le64(record + 12)};
  if (!recorded_name(record + 20, name) || !still_there(name, id)) return;
  if (record[0] == RECORD_TEMP) {
    DosDelete(name);
  } else if (record[0] == RECORD_BACKUP && recorded_name(record + 20 + NAME_FIELD_SIZE, target) &&
             !file_exists(target)) {
    // The old version, swapped out of its place, takes its backup name.
    DosMove(name, target);
  }
  dir_sync_later(name);
}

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
  DosWrite(journal.handle, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC, &written);
  return true;
}

void journal_write(uint8_t kind, const FILEID& id, const char* name, const char* target) {
  if (!journal_create()) return;
  uint8_t record[RECORD_SIZE] = {};
  record[0] = kind;
  put_le64(record + 4, id.device);
  put_le64(record + 12, id.inode);
  strncpy(reinterpret_cast<char*>(record + 20), name, NAME_FIELD_SIZE - 1);
  if (target) strncpy(reinterpret_cast<char*>(record + 20 + NAME_FIELD_SIZE), target, NAME_FIELD_SIZE - 1);
  ULONG written;
  DosWrite(journal.handle, record, RECORD_SIZE, &written);
}

}  // namespace

void leftovers_remove() {
  journal = Journal{};
  HFILE old;
  if (platform_open_read(JOURNAL_NAME, &old) != NO_ERROR) return;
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
  // A record cut short by a kill while it was written is left out.
  uint8_t record[RECORD_SIZE];
  while (DosRead(old, record, RECORD_SIZE, &got) == NO_ERROR && got == RECORD_SIZE) undo(record);
  DosClose(old);
  dir_sync_before_removal();
  DosDelete(JOURNAL_NAME);
}

void leftovers_record_temp(HFILE temp, const char* name) {
  FILEID id;
  if (DosQueryFileId(temp, &id) == NO_ERROR) journal_write(RECORD_TEMP, id, name, nullptr);
}

void leftovers_record_backup(const char* temp, const char* oldName, const char* backupName) {
  FILEID id;
  if (DosQueryPathId(oldName, &id) == NO_ERROR) journal_write(RECORD_BACKUP, id, temp, backupName);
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
