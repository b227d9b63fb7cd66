// The console operations through which the engine writes to the user, and the
// MessageTable of its texts: the 34 of the original table (0 to 33), then our
// own for the outcomes that table has no words for. Every write goes to standard error (handle 2)
// in call order, straight to a terminal and through the platform's buffer
// anywhere else (con_flush); every text is followed by one space.
#pragma once

#include <stdint.h>

constexpr int MESSAGE_COUNT = 70;
constexpr uint32_t MESSAGE_AREA_SIZE = 4096;      // the texts with their NULs
constexpr uint32_t MESSAGE_RESOURCE_MAX = 8192;   // the whole resource
constexpr uint32_t MESSAGE_RESOURCE_TYPE = 256;
constexpr uint32_t MESSAGE_RESOURCE_ID = 256;

// Indexes of the texts the engine prints.
enum MessageIndex : int16_t {
  MSG_BANNER_NAME = 0,
  MSG_BANNER_PLATFORM = 1,
  MSG_BANNER_NOTICE = 2,
  MSG_BANNER_USAGE = 3,
  MSG_REPLACE_FAILED = 4,
  MSG_NAME_REFUSED = 5,
  MSG_INVALID_PASSWORD = 7,
  MSG_VERIFYING = 8,
  MSG_VERIFIED = 9,
  MSG_UP_TO_DATE = 10,
  MSG_INVALID_FILE = 11,
  MSG_MISSING_FILES = 12,
  MSG_CREATING_DIR = 13,
  MSG_DELETING_DIR = 14,
  MSG_ADDING = 15,
  MSG_DELETING = 16,
  MSG_UPDATING = 21,
  MSG_SUCCESSFUL = 22,
  MSG_ADD_FAILED = 23,
  MSG_CORRUPT = 24,
  MSG_COMPLETE = 25,
  MSG_DIRS_ADDED = 26,
  MSG_DIRS_DELETED = 27,
  MSG_FILES_ADDED = 28,
  MSG_FILES_DELETED = 29,
  MSG_FILES_UPDATED = 30,
  MSG_FILES_UP_TO_DATE = 31,
  MSG_FAILED_LIST = 32,
  MSG_CANNOT_OPEN = 33,
  MSG_KEPT = 34,
  MSG_DELETE_FAILED = 35,
  MSG_MKDIR_FAILED = 36,
  MSG_RMDIR_FAILED = 37,
  MSG_LOCKED = 38,
  MSG_NOT_LISTED = 39,
  MSG_PASSWORD_PROMPT = 40,
  MSG_CHECK_COMPLETE = 41,
  MSG_USAGE = 42,
  MSG_HELP = 43,
  MSG_UNKNOWN_ARGUMENT = 44,
  MSG_TRY_HELP = 45,
  MSG_VERSION = 46,
  MSG_NOT_OURS = 47,
  MSG_DOWNLOAD_AGAIN = 48,
  MSG_READ_ONLY = 49,
  MSG_DIR_NOT_WRITABLE = 50,
  MSG_DIRECTORY_REFUSED = 51,
  MSG_DIRECTORY_MISSING = 52,
  MSG_KEPT_CHANGED = 53,
  MSG_USER_FILE_KEPT = 54,
  MSG_OWNERS_NOT_SET = 55,
  MSG_ATTRS_NOT_KEPT = 56,
  MSG_CANNOT_WRITE = 57,
  MSG_NEEDS_FILE = 58,
  MSG_NOT_ALL_SET = 59,
  MSG_RESTORING = 60,
  MSG_UNDO_NOTHING = 61,
  MSG_UNDO_LOST = 62,
  MSG_UNDO_ROOM = 63,
  MSG_UNDO_COMPLETE = 64,
  MSG_CONFIG_KEPT = 65,
  MSG_CONFIGS_KEPT = 66,
  MSG_EXCLUDED = 67,
  MSG_LINKING = 68,
  MSG_NOT_LINKED = 69,
};

struct MessageTable {
  char area[MESSAGE_AREA_SIZE];      // the texts back to back, each with its NUL
  const char* text[MESSAGE_COUNT];   // text i starts here
};
extern MessageTable message_table;

// Fills the MessageTable from the engine's message resource. Returns false when
// the resource is missing, larger than its limit, fails to decode, or does not
// hold 34 texts within the text area; the table is then unusable.
bool message_table_load();

// A text of the package (a name), its bytes up to its NUL, then one space,
// as a second write. On a terminal it is shown as the platform shows the
// package's texts (DosWriteText); redirected, the bytes are as they are.
void con_text(const char* text);
// Text index of the table and one space, as con_text writes them, but shown
// on a terminal as the engine's own text; nothing for an index outside the
// table.
void con_message(int16_t index);
// An engine text and one space for a terminal alone (DosWriteTerminalNote):
// a redirected transcript stays as it is without it.
void con_note(const char* text);
// Why a step failed, the system's reason (an errno, DosQueryLastReason) in
// brackets and one space, on a terminal alone; nothing for 0.
void con_reason(int reason);
// The count as exactly eight decimal digits, zero-padded, in one write.
void con_number(uint16_t count);
// CR, LF and one space.
void con_newline();
// Writes out what the platform holds back of a console that is no
// terminal: after each group of renames, so that a transcript cut short
// holds the lines of what has landed, and at the end of a run.
void con_flush();

// Holding: while the engine groups the durable writes of several entries,
// what it prints waits here, in order, and goes out as each entry's file
// lands, so that the lines on the console follow what is on the disk and a
// redirected transcript holds the same bytes as without holding.
constexpr uint32_t CONSOLE_HOLD_SIZE = 65536;
// From now on every console write is held.
void con_hold();
// How many bytes are held: a mark for con_release.
uint32_t con_held();
// Writes the held bytes up to mark (a value con_held gave since con_hold),
// keeping the rest held; writes made meanwhile go straight out.
void con_release(uint32_t mark);
// Writes everything held and stops holding.
void con_release_all();
