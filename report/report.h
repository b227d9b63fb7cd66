// The run's score: six counters of what was done, the list of names that
// could not be processed, the closing report, and the password check.
#pragma once

#include <stdint.h>

#include "package/records.h"

struct RunCounters {
  uint16_t dirsAdded;      // ENT_MKDIR entries carried out
  uint16_t dirsDeleted;    // ENT_RMDIR entries carried out
  uint16_t filesAdded;     // ENT_ADD files that passed their size and checksum test
  uint16_t filesDeleted;   // ENT_DELETE entries carried out
  uint16_t filesUpdated;   // ENT_UPDATE outputs that passed their test and were put in place
  uint16_t filesUpToDate;  // ENT_UPDATE targets found already in their new version
  uint16_t configKept;     // configuration files the user changed, kept, the new version beside
};

// FailureEntry records back to back in area: nameLength (2 bytes,
// little-endian), entryType (1 byte), reason (1 byte: the system's reason
// for the failure, an errno as DosQueryLastReason gives it, 0 when the
// failure had none, such as a name refused or a checksum that did not
// match), then nameLength characters, no NUL. A name of 127 characters
// takes 131 bytes, so the area holds at least 125 such names, and 4 of the
// longest (4,095 bytes).
constexpr uint32_t FAILURE_AREA_SIZE = 16384;
constexpr uint32_t FAILURE_RECORD_HEAD = 4;
struct FailureList {
  uint8_t area[FAILURE_AREA_SIZE];
  uint16_t writePos;   // where the next record goes
  uint16_t nameCount;  // records added and not yet printed
  uint16_t dropped;    // names that found no room: counted, not printed
  bool added;          // a name was added, held or dropped
};

extern RunCounters run_counters;
extern FailureList failure_list;

// Clears the counters and the list (the start of a run).
void report_reset();
// Appends a name with the type of the entry being processed and the reason
// it failed. A name that finds no room left in the area is dropped, so the
// area is never overrun and the names already held are still printed.
void failure_add(uint8_t entryType, const char* name, int reason = 0);
// The reason of the failure record at offset at of the area.
inline int failure_reason_at(const FailureList& f, uint32_t at) { return f.area[at + 3]; }
// Message 32 and every name not yet printed, each on a line of its own,
// then how many names found no room (message 39 and the count), if any;
// nothing when the list is empty.
void failure_print();
// Whether a name was added since the start of the run, held or not.
bool failure_any();
// "Update Complete!", the six counts, then the failure list.
void report_print();

// Rotates the stored password back in place, up to its first NUL or over all
// 25 bytes when it has none.
void restore_password(PackageHeader* header);
// Reads one line from the keyboard and compares it with the restored
// password byte for byte, up to the password's end; characters typed beyond
// it are not compared.
bool check_password(const PackageHeader& header);
