// The run report: a JSON file (docs/run-report.md) that says what the run
// did with each entry (its kind, names, outcome and the system's reasons
// for a failure), the counters and the exit status, for scripts. It is
// written as the run goes, one record per entry once its outcome is known,
// into a file that takes its name when the run ends (platform_side_*).
#pragma once

#include <stdint.h>

#include "package/records.h"

// What a record says became of an entry. The apply pass's outcomes come from
// the counters an entry raised and the failures it listed; a check (--check)
// says what the run would do.
enum ReportOutcome : uint8_t {
  OUTCOME_NONE,  // not known yet: taken from the counters at the record's end
  OUTCOME_WOULD_UPDATE,
  OUTCOME_WOULD_ADD,
  OUTCOME_WOULD_DELETE,
  OUTCOME_WOULD_CREATE,
  OUTCOME_WOULD_REMOVE,
  OUTCOME_WOULD_STAMP,
  OUTCOME_UP_TO_DATE,
  OUTCOME_STAMPED,
  OUTCOME_SKIPPED,
};

// Starts the report in path: 0, or the errno why it cannot be made.
int run_report_open(const char* path, bool check);
bool run_report_active();
// An entry begins: its index in the package (from 1), its record (read
// again at the end: the target search may rewrite its names) and, for an
// ENT_EXTENSION entry, its EXT_* kind. A record already open is set aside
// and goes on after run_report_end (a file of the write group that lands
// while another entry runs).
void run_report_begin(uint32_t index, const EntryRecord* entry, uint8_t extKind);
// The outcome of the open record, when the counters cannot tell it.
void run_report_outcome(ReportOutcome outcome);
// The open record's entry waits in the write group: its record is written
// when its file lands (run_report_landing).
void run_report_defer();
// The next file of the write group lands, in the order they were deferred.
void run_report_landing(const EntryRecord* entry);
// Writes the open record (unless deferred) and takes up the one set aside.
void run_report_end();
// A failure that failure_add lists: kept with the open record, else a
// record of its own (a file the verify pass found missing, the
// installation's directory).
void run_report_failure(uint8_t entryType, const char* name, uint8_t reason);
// The end: the package's title ("" when it was never read), what stopped a
// damaged run (a stage name and code, "" when none), the counters and the
// status; then the file takes its name. 0 or the errno.
// Ends the report without a file: the name is left as it was.
void run_report_discard();
int run_report_close(const char* title, const char* faultStage, uint32_t faultCode, uint32_t faultEntry,
                     int status);
