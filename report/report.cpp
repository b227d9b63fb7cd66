// Run counters, failure list, closing report and password check.
#include "report/report.h"

#include <string.h>

#include "console/console.h"
#include "platform/os2.h"
#include "report/run_report.h"

RunCounters run_counters;
FailureList failure_list;

void report_reset() {
  run_counters = RunCounters{};
  failure_list.writePos = 0;
  failure_list.nameCount = 0;
  failure_list.dropped = 0;
  failure_list.added = false;
}

void failure_add(uint8_t entryType, const char* name, int reason) {
  size_t length = strnlen(name, NAME_SIZE_MAX - 1);
  FailureList& f = failure_list;
  f.added = true;
  // The system's reasons are small numbers; one that is not is no reason
  // the record can name.
  const uint8_t kept = reason > 0 && reason <= 0xFF ? uint8_t(reason) : 0;
  run_report_failure(entryType, name, kept);
  if (FAILURE_AREA_SIZE - f.writePos < length + FAILURE_RECORD_HEAD) {
    f.dropped++;
    return;
  }
  put_le16(f.area + f.writePos, uint16_t(length));
  f.area[f.writePos + 2] = entryType;
  f.area[f.writePos + 3] = kept;
  memcpy(f.area + f.writePos + FAILURE_RECORD_HEAD, name, length);
  f.writePos = uint16_t(f.writePos + length + FAILURE_RECORD_HEAD);
  f.nameCount++;
}

void failure_print() {
  FailureList& f = failure_list;
  if (f.nameCount == 0) return;
  con_message(MSG_FAILED_LIST);
  uint32_t read = 0;
  static char name[NAME_SIZE_MAX];
  while (f.nameCount != 0) {
    const uint32_t length = get_le16(f.area + read);
    memcpy(name, f.area + read + FAILURE_RECORD_HEAD, length);
    name[length] = 0;
    read += FAILURE_RECORD_HEAD + length;
    f.nameCount--;
    con_text(name);
    con_newline();
  }
  // The names the area could not hold are not lost without a word.
  if (f.dropped != 0) {
    con_message(MSG_NOT_LISTED);
    con_number(f.dropped);
    con_newline();
    f.dropped = 0;
  }
}

bool failure_any() { return failure_list.added; }

void report_print() {
  con_message(MSG_COMPLETE);
  const RunCounters& c = run_counters;
  const struct {
    int16_t message;
    uint16_t count;
  } lines[] = {
      {MSG_DIRS_ADDED, c.dirsAdded},       {MSG_DIRS_DELETED, c.dirsDeleted},
      {MSG_FILES_ADDED, c.filesAdded},     {MSG_FILES_DELETED, c.filesDeleted},
      {MSG_FILES_UPDATED, c.filesUpdated}, {MSG_FILES_UP_TO_DATE, c.filesUpToDate},
  };
  for (const auto& line : lines) {
    con_message(line.message);
    con_number(line.count);
  }
  if (c.configKept != 0) {
    con_message(MSG_CONFIGS_KEPT);
    con_number(c.configKept);
  }
  failure_print();
}

void restore_password(PackageHeader* header) {
  for (uint32_t i = 0; i < PASSWORD_FIELD_SIZE && header->password[i] != 0; i++)
    header->password[i] = password_restore_byte(header->password[i]);
}

bool check_password(const PackageHeader& header) {
  // Positions behind the typed characters count as NUL bytes.
  char line[81] = {};
  STRINGINBUF in = {80, 0};
  // Typed on a terminal, the line is not echoed: the prompt says what the
  // waiting cursor waits for. It goes to the terminal alone, never into a
  // redirected transcript.
  KbdShowPrompt(message_table.text[MSG_PASSWORD_PROMPT]);
  KbdStringIn(line, &in, IO_WAIT, 0);
  for (uint32_t i = 0; i < PASSWORD_FIELD_SIZE && header.password[i] != 0; i++)
    if (uint8_t(line[i]) != header.password[i]) return false;
  return true;
}
