// run_update: the engine's whole run, from the banner to the exit code.
#pragma once

#include <stdint.h>

#include "digest/sha256.h"
#include "package/extension.h"
#include "package/large.h"
#include "lh5/stream.h"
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
  uint32_t imageEnd;        // E: where the digest block lies
  uint8_t digestHead[DIGEST_BLOCK_COVERED];  // the block's leading fields, which the digest covers
  uint8_t extKind;          // EXT_* of the ENT_EXTENSION entry just read (0: none)
  ExtensionData extension;  // the ENT_EXTENSION entry just read
  ExtensionData fileInfo;   // the EXT_FILE_INFO waiting for its entry
  char fileInfoName[NAME_SIZE_MAX];  // the name that entry must have
  bool fileInfoPending;     // an EXT_FILE_INFO was read, its entry not yet
  Ownership ownership;      // the last EXT_OWNERSHIP read (it points into its own buffer)
  char ownershipName[NAME_SIZE_MAX];  // the name the entry it is held for must have
  bool ownershipPending;    // an EXT_OWNERSHIP was read, the entry that writes its name not yet
  bool extensionSeen;       // the pass has read an ENT_EXTENSION entry already
  uint32_t packageOptions;  // PKG_OPTION_* of the package's EXT_PACKAGE_OPTIONS (0: none)
  EntryRecord longNames;    // the names an EXT_LONG_NAMES gave the entry behind it (names only)
  bool longNamesPending;    // an EXT_LONG_NAMES was read, its entry not yet
  LargeSizes sizes;         // the EXT_SIZES waiting for the entry right behind it
  bool sizesPending;        // an EXT_SIZES was read, its entry not yet
};
extern RunState run_state;

// keepUndo false (--no-undo): the run keeps no way back, whatever the
// package says.
int run_update(bool keepUndo = true);
// --undo: what the last update in the directory changed is put back
// (update/undo.h); RUN_ENTRIES_FAILED when something could not be, or when
// there is nothing to undo.
int run_undo();
// The same run up to the end of the verify pass, which runs whatever the
// package's flags and shows every entry: what the update would do, with
// nothing changed. RUN_APPLIED when it would go through, RUN_VERIFY_FAILED
// when a file to patch is missing or unknown (or a name would be refused).
int run_check();

// Why the run stopped on a package that it could not read (exit code
// RUN_UNREADABLE). The console shows message 33 and nothing more, as it
// always has; the reason is for those who look from inside the process
// (tests, the fuzz targets), and `parvane-build inspect` tells the same of
// the file.
// The codes are kept, not their words, so the engine that ships carries
// none of the texts.
enum RunFaultStage : uint8_t {
  RUN_FAULT_NONE = 0,   // the run did not stop on its package
  RUN_FAULT_OWN_FILE,   // the engine's own file could not be opened, measured or positioned
  RUN_FAULT_CONTAINER,  // code: the PackageFault of locating the package
  RUN_FAULT_WALK,       // code: the PackageWalkEnd of the walk of the header or the entries
  RUN_FAULT_PATCH,      // code: the PatchWalkEnd of an update entry's patch command stream
  RUN_FAULT_TO_END,     // the stream did not decode to its end
  RUN_FAULT_GAP,        // code: the PackageGap between the engine's image and the package
};
constexpr int RUN_FAULT_STAGES = RUN_FAULT_GAP + 1;  // the number of stages
struct RunFault {
  RunFaultStage stage;
  uint8_t code;        // what stage says
  uint32_t entry;      // the entry it stopped at, from 1; 0: none
  StreamFault stream;  // the stream's fault at the stop
  bool overran;        // the stream's codes had taken bits behind its compressed bytes
};
extern RunFault run_fault;
// The reason in words, cut to size - 1 characters ("" when there is none):
// "entry 2: its patch has no terminator before entryEnd", "the compressed
// package stream is damaged: a code's lengths leave part of the code space
// unused".
void run_fault_describe(char* out, uint32_t size);

// The files a run writes beside its work when the command line names them
// (nullptr: not asked for): the run report (report/run_report.h) and the
// transcript log (platform_log_to). Both are made before the run starts;
// false, with the reason on standard error, when one cannot be.
bool run_files_open(const char* self, const char* reportPath, const char* logPath, bool check);
// Gives them their names, with what the run knows, its status included;
// a file that cannot be written is said on standard error.
void run_files_close(int status);
