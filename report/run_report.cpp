// The run report's records and its JSON (docs/run-report.md).
//
// Each entry's record is made when its outcome is known: at the end of its
// step, or, for a file that waits in the write group, when that file lands.
// What the entry did is read from the counters it raised and the failures
// it listed meanwhile, so the steps of update/ need no word of the report.
// A file of the group may land while a later entry runs (a group closes
// inside a step); its record is opened on top of that entry's, and the
// counters it raised are not counted for that entry.
#include "report/run_report.h"

#include <string.h>

#include "package/extension.h"
#include "platform/os2.h"
#include "report/report.h"

namespace {

SideFile file;
bool active;
bool firstRecord;

// The JSON goes out through this buffer; a piece of the worst size (a name
// of 4,095 bytes each escaped as \u00XX, with its bytes in hex) always fits
// behind what waits.
constexpr uint32_t PIECE_MAX = 8 * NAME_SIZE_MAX + 256;
char out[2 * PIECE_MAX];
uint32_t used;

void room() {
  if (sizeof out - used >= PIECE_MAX) return;
  platform_side_write(&file, out, used);
  used = 0;
}

void put(const char* text) {
  size_t n = strlen(text);
  memcpy(out + used, text, n);
  used += uint32_t(n);
}

void put_number(uint32_t v) {
  char digits[10];
  int k = 0;
  do digits[k++] = char('0' + v % 10);
  while ((v /= 10) != 0);
  while (k > 0) out[used++] = digits[--k];
}

const char HEX[] = "0123456789abcdef";

// "field":"text" for the n bytes at text: valid UTF-8 as it is, with JSON's
// escapes; each byte that is not part of valid UTF-8 becomes U+FFFD, and the
// exact bytes follow in hex as "field_bytes", so that the name is readable
// and still known byte for byte.
void put_text_field(const char* field, const char* text, uint32_t n, bool comma = true) {
  room();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  put(comma ? ",\"" : "\"");
  put(field);
  put("\":\"");
  bool exact = true;
  for (uint32_t i = 0; i < n;) {
    uint8_t b = p[i];
    uint32_t length = uint32_t(platform_utf8_length(p + i, n - i));
    if (length == 0) {
      put("\xEF\xBF\xBD");
      exact = false;
      i++;
    } else if (b == '"' || b == '\\') {
      out[used++] = '\\';
      out[used++] = char(b);
      i++;
    } else if (b < 0x20) {
      put("\\u00");
      out[used++] = HEX[b >> 4];
      out[used++] = HEX[b & 15];
      i++;
    } else {
      memcpy(out + used, p + i, length);
      used += length;
      i += length;
    }
  }
  out[used++] = '"';
  if (exact) return;
  put(",\"");
  put(field);
  put("_bytes\":\"");
  for (uint32_t i = 0; i < n; i++) {
    out[used++] = HEX[p[i] >> 4];
    out[used++] = HEX[p[i] & 15];
  }
  out[used++] = '"';
}

void put_name_field(const char* field, const char* name) {
  put_text_field(field, name, uint32_t(strnlen(name, NAME_SIZE_MAX - 1)));
}

void put_number_field(const char* field, uint32_t v) {
  room();
  put(",\"");
  put(field);
  put("\":");
  put_number(v);
}

// The kinds of entries, as the records name them.
enum Kind : uint8_t {
  KIND_UNKNOWN, KIND_UPDATE, KIND_ADD, KIND_DELETE, KIND_MKDIR, KIND_RMDIR, KIND_LINK,
  KIND_SET_INFO, KIND_STAMPS, KIND_FILE_INFO, KIND_SPECIAL, KIND_OWNERSHIP, KIND_OPTIONS, KIND_HARD_LINK,
};
const char* const KIND_NAMES[] = {
    "unknown", "update", "add", "delete", "make_directory", "remove_directory", "link",
    "set_info", "stamps", "file_info", "special", "ownership", "options", "hard_link",
};

Kind kind_of(uint8_t type, uint8_t extKind) {
  switch (type) {
    case ENT_UPDATE: return KIND_UPDATE;
    case ENT_ADD: return KIND_ADD;
    case ENT_DELETE: return KIND_DELETE;
    case ENT_MKDIR: return KIND_MKDIR;
    case ENT_RMDIR: return KIND_RMDIR;
    case ENT_EXTENSION:
      switch (extKind) {
        case EXT_DELTA: return KIND_UPDATE;
        case EXT_DELTA_ADD: return KIND_ADD;
        case EXT_SYMLINK: return KIND_LINK;
        case EXT_SET_INFO: return KIND_SET_INFO;
        case EXT_STAMPS: return KIND_STAMPS;
        case EXT_FILE_INFO: return KIND_FILE_INFO;
        case EXT_SPECIAL: return KIND_SPECIAL;
        case EXT_OWNERSHIP: return KIND_OWNERSHIP;
        case EXT_PACKAGE_OPTIONS:
        case EXT_LONG_NAMES: return KIND_OPTIONS;
        case EXT_HARDLINK: return KIND_HARD_LINK;
        default: return KIND_UNKNOWN;
      }
    default: return KIND_UNKNOWN;
  }
}

const char* const OUTCOME_NAMES[] = {
    "", "would_update", "would_add", "would_delete", "would_create", "would_remove", "would_stamp",
    "up_to_date", "stamped", "skipped",
};

// A failure kept with its record.
struct Failure {
  uint8_t reason;
  char name[NAME_SIZE_MAX];
};
constexpr uint32_t FAILURES_KEPT = 8;

// An open record.
struct Slot {
  uint32_t index;
  const EntryRecord* entry;
  Kind kind;
  ReportOutcome outcome;
  bool deferred;
  RunCounters start;  // the counters when it began, less what records on top of it raised
  uint16_t failureCount;
  uint16_t failuresMore;  // failures beyond those kept
  Failure failures[FAILURES_KEPT];
};
Slot slots[2];
uint32_t depth;

// The entries waiting in the write group, in their order.
constexpr uint32_t DEFERRED_MAX = 256;
struct Deferred {
  uint32_t index;
  Kind kind;
};
Deferred deferred[DEFERRED_MAX];
uint32_t deferredHead, deferredCount;

// Each counter, and the outcome of an entry that raised it.
const struct {
  uint16_t RunCounters::*field;
  const char* outcome;
} RAISED[] = {
    {&RunCounters::filesUpdated, "updated"}, {&RunCounters::filesAdded, "added"},
    {&RunCounters::filesDeleted, "deleted"}, {&RunCounters::dirsAdded, "created"},
    {&RunCounters::dirsDeleted, "removed"},  {&RunCounters::filesUpToDate, "up_to_date"},
};

// The outcome of a finished record from what it raised; "" when it writes
// no record.
const char* outcome_of(const Slot& s) {
  if (s.failureCount != 0) return "failed";
  for (const auto& r : RAISED)
    if (run_counters.*r.field != s.start.*r.field) return r.outcome;
  if (s.outcome != OUTCOME_NONE) return OUTCOME_NAMES[s.outcome];
  // A file's info belongs to the entry behind it; a deferred entry's record
  // is its landing's.
  // An owner and attributes held for the entry behind, or given in place,
  // have a record of their own only when they fail. The package's options
  // and the long names of the entry behind are how it is read, nothing done.
  if (s.deferred || s.kind == KIND_FILE_INFO || s.kind == KIND_OWNERSHIP || s.kind == KIND_OPTIONS) return "";
  if (s.kind == KIND_SET_INFO || s.kind == KIND_STAMPS) return "stamped";
  return "skipped";
}

void write_record(const Slot& s, const char* outcome) {
  room();
  put(firstRecord ? "\n{" : ",\n{");
  firstRecord = false;
  put("\"kind\":\"");
  put(KIND_NAMES[s.kind]);
  put("\"");
  if (s.index != 0) put_number_field("index", s.index);
  if (s.entry != nullptr) {
    if (s.entry->oldName[0] != 0) put_name_field("old_name", s.entry->oldName);
    if (s.entry->newName[0] != 0) put_name_field("new_name", s.entry->newName);
  }
  put(",\"outcome\":\"");
  put(outcome);
  put("\"");
  if (s.failureCount != 0) {
    put(",\"failures\":[");
    uint32_t kept = s.failureCount < FAILURES_KEPT ? s.failureCount : FAILURES_KEPT;
    for (uint32_t i = 0; i < kept; i++) {
      room();
      put(i == 0 ? "{" : ",{");
      put_text_field("name", s.failures[i].name, uint32_t(strlen(s.failures[i].name)), false);
      if (s.failures[i].reason != 0) {
        put_number_field("errno", s.failures[i].reason);
        put(",\"reason\":\"");
        put(DosReasonText(s.failures[i].reason));
        put("\"");
      }
      put("}");
    }
    put("]");
    if (s.failuresMore != 0) put_number_field("failures_not_listed", s.failuresMore);
  }
  put("}");
}

void begin_slot(uint32_t index, const EntryRecord* entry, Kind kind) {
  if (depth == sizeof slots / sizeof slots[0]) return;
  Slot& s = slots[depth++];
  s.index = index;
  s.entry = entry;
  s.kind = kind;
  s.outcome = OUTCOME_NONE;
  s.deferred = false;
  s.start = run_counters;
  s.failureCount = s.failuresMore = 0;
}

}  // namespace

int run_report_open(const char* path, bool check) {
  int err = platform_side_create(path, &file);
  if (err != 0) return err;
  active = true;
  firstRecord = true;
  used = 0;
  put("{\"format\":\"parvane-run-report\",\"version\":1,\"mode\":\"");
  put(check ? "check" : "apply");
  put("\",\"entries\":[");
  return 0;
}

bool run_report_active() { return active; }

void run_report_begin(uint32_t index, const EntryRecord* entry, uint8_t extKind) {
  if (active) begin_slot(index, entry, kind_of(entry->type, extKind));
}

void run_report_outcome(ReportOutcome outcome) {
  if (active && depth != 0) slots[depth - 1].outcome = outcome;
}

void run_report_defer() {
  if (!active || depth == 0 || deferredCount == DEFERRED_MAX) return;
  Slot& s = slots[depth - 1];
  s.deferred = true;
  deferred[(deferredHead + deferredCount++) % DEFERRED_MAX] = Deferred{s.index, s.kind};
}

void run_report_landing(const EntryRecord* entry) {
  if (!active) return;
  Deferred d{0, entry->type == ENT_ADD ? KIND_ADD : KIND_UPDATE};
  if (deferredCount != 0) {
    d = deferred[deferredHead];
    deferredHead = (deferredHead + 1) % DEFERRED_MAX;
    deferredCount--;
  }
  begin_slot(d.index, entry, d.kind);
}

void run_report_end() {
  if (!active || depth == 0) return;
  Slot& s = slots[--depth];
  const char* outcome = outcome_of(s);
  if (*outcome != 0) write_record(s, outcome);
  // What this record raised is not the one below's.
  if (depth == 0) return;
  RunCounters& below = slots[depth - 1].start;
  for (const auto& r : RAISED) below.*r.field = uint16_t(below.*r.field + run_counters.*r.field - s.start.*r.field);
}

void run_report_failure(uint8_t entryType, const char* name, uint8_t reason) {
  if (!active) return;
  bool alone = depth == 0;
  if (alone) begin_slot(0, nullptr, kind_of(entryType, 0));
  Slot& s = slots[depth - 1];
  if (s.failureCount < FAILURES_KEPT) {
    Failure& f = s.failures[s.failureCount];
    f.reason = reason;
    size_t n = strnlen(name, NAME_SIZE_MAX - 1);
    memcpy(f.name, name, n);
    f.name[n] = 0;
    s.failureCount++;
  } else {
    s.failuresMore++;
  }
  if (alone) run_report_end();
}

void run_report_discard() {
  if (active) platform_side_discard(&file);
  active = false;
}

int run_report_close(const char* title, const char* faultStage, uint32_t faultCode, uint32_t faultEntry,
                     int status) {
  if (!active) return 0;
  active = false;
  while (depth != 0) run_report_end();
  room();
  put("\n]");
  if (*title != 0) put_text_field("title", title, uint32_t(strnlen(title, TITLE_FIELD_SIZE)));
  const RunCounters& c = run_counters;
  put(",\"counters\":{\"directories_added\":");
  put_number(c.dirsAdded);
  put(",\"directories_deleted\":");
  put_number(c.dirsDeleted);
  put(",\"files_added\":");
  put_number(c.filesAdded);
  put(",\"files_deleted\":");
  put_number(c.filesDeleted);
  put(",\"files_updated\":");
  put_number(c.filesUpdated);
  put(",\"files_up_to_date\":");
  put_number(c.filesUpToDate);
  put("}");
  if (*faultStage != 0) {
    put(",\"damage\":{\"stage\":\"");
    put(faultStage);
    put("\"");
    put_number_field("code", faultCode);
    if (faultEntry != 0) put_number_field("entry", faultEntry);
    put("}");
  }
  uint32_t code = uint32_t(status) & 0xFF;
  put_number_field("status", code);
  put("}\n");
  platform_side_write(&file, out, used);
  used = 0;
  return platform_side_commit(&file);
}
