// The run report and the transcript log, around a run.
#include <string.h>

#include "console/console.h"
#include "engine/run.h"
#include "report/run_report.h"

namespace {

SideFile logFile;
const char* programName;
const char* reportName;
const char* logName;

// "PROGRAM: cannot write PATH: REASON" on standard error.
void cannot_write(const char* path, int reason) {
  ULONG written;
  DosWriteText(HF_STDERR, programName, ULONG(strlen(programName)), &written);
  const char* what = message_table.text[MSG_CANNOT_WRITE];
  DosWrite(HF_STDERR, what, ULONG(strlen(what)), &written);
  DosWriteText(HF_STDERR, path, ULONG(strlen(path)), &written);
  DosWrite(HF_STDERR, ": ", 2, &written);
  const char* text = DosReasonText(reason);
  DosWrite(HF_STDERR, text, ULONG(strlen(text)), &written);
  DosWrite(HF_STDERR, "\n", 1, &written);
}

// The names of the stages that stop a run on a damaged package, one for
// each RunFaultStage.
const char* const FAULT_STAGES[] = {"", "own_file", "container", "walk", "patch", "to_end", "gap"};
static_assert(sizeof FAULT_STAGES / sizeof FAULT_STAGES[0] == RUN_FAULT_STAGES, "a name for every stage");

}  // namespace

bool run_files_open(const char* self, const char* reportPath, const char* logPath, bool check) {
  programName = self;
  reportName = reportPath;
  logName = logPath;
  if (reportPath != nullptr) {
    if (int err = run_report_open(reportPath, check); err != 0) {
      cannot_write(reportPath, err);
      return false;
    }
  }
  if (logPath != nullptr) {
    if (int err = platform_side_create(logPath, &logFile); err != 0) {
      cannot_write(logPath, err);
      run_report_discard();
      return false;
    }
    platform_log_to(&logFile);
  }
  return true;
}

void run_files_close(int status) {
  if (logName != nullptr) {
    platform_log_end();
    if (int err = platform_side_commit(&logFile); err != 0) cannot_write(logName, err);
  }
  if (reportName != nullptr) {
    const RunFault& f = run_fault;
    // The title as the run showed it, or none.
    const char* title = run_state.header.flags & PKG_SHOW_TITLE ? run_state.header.title : "";
    int err = run_report_close(title, FAULT_STAGES[f.stage], f.code, f.entry, status);
    if (err != 0) cannot_write(reportName, err);
  }
}
