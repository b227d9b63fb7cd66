// run_update: the engine's whole run, from the banner to the exit code.
#pragma once

#include <stdint.h>

#include "digest/sha256.h"
#include "package/extension.h"
#include "package/records.h"
#include "platform/os2.h"

// Exit codes. The process status is the low byte: -1 is 255, -4 is 252.
constexpr int RUN_APPLIED = 0;         // every entry succeeded or was up to date
constexpr int RUN_ENTRIES_FAILED = 1;  // every entry handled, and some failed: they are listed
constexpr int RUN_UNREADABLE = -1;     // the package cannot be read: nothing more touched
constexpr int RUN_BAD_PASSWORD = -2;   // nothing changed
constexpr int RUN_VERIFY_FAILED = -3;  // a target is missing or invalid: nothing changed
constexpr int RUN_LOCKED = -4;         // another update runs in the directory: nothing changed

// The run state, which lives for the whole run.
struct RunState {
  HFILE packageFile;        // the engine's own file
  uint32_t packageStart;    // file offset of the package's StreamHeader
  PackageHeader header;     // the current PackageHeader
  EntryRecord entry;        // the entry being handled
  // The package extension (docs/format-extension.md).
  uint32_t fileSize;        // S, the engine's own file
  bool extended;            // a digest block lies in front of the StreamHeader
  uint8_t packageDigest[SHA256_DIGEST_SIZE];  // the digest the block holds
  Sha256State digestState;  // over the block's fields and what the first pass reads
  uint32_t digestRead;      // file bytes from the StreamHeader on that went into it
  ExtensionData extension;  // the ENT_EXTENSION entry just read
  ExtensionData fileInfo;   // the EXT_FILE_INFO waiting for its entry
  char fileInfoName[NAME_FIELD_SIZE];  // the name that entry must have
  bool fileInfoPending;     // an EXT_FILE_INFO was read, its entry not yet
};
extern RunState run_state;

int run_update();
// The same run up to the end of the verify pass, which runs whatever the
// package's flags and shows every entry: what the update would do, with
// nothing changed. RUN_APPLIED when it would go through, RUN_VERIFY_FAILED
// when a file to patch is missing or unknown (or a name would be refused).
int run_check();
