// run_update: the engine's whole run, from the banner to the exit code.
#pragma once

#include <stdint.h>

#include "package/records.h"
#include "platform/os2.h"

// Exit codes.
constexpr int RUN_APPLIED = 0;         // every entry handled, single failures included
constexpr int RUN_UNREADABLE = -1;     // the package cannot be read: nothing more touched
constexpr int RUN_BAD_PASSWORD = -2;   // nothing changed
constexpr int RUN_VERIFY_FAILED = -3;  // a target is missing or invalid: nothing changed

// The run state, which lives for the whole run.
struct RunState {
  HFILE packageFile;        // the engine's own file
  uint32_t packageStart;    // file offset of the package's StreamHeader
  PackageHeader header;     // the current PackageHeader
  EntryRecord entry;        // the entry being handled
};
extern RunState run_state;

int run_update();
