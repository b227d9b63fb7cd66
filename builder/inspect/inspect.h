// Reading an update back: the trailer, the StreamHeader, and the package
// stream decoded with the engine's own DecompressedStream, then the header
// and every entry, with the copied, inserted, replaced and skipped bytes of
// each patch. `parvane-build inspect` prints it as text or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/diff/delta.h"
#include "builder/diff/diff.h"
#include "builder/inspect/extension_listing.h"
#include "package/records.h"

namespace builder {

struct InspectedEntry {
  EntryRecord record;
  uint32_t position;    // stream position of the EntryRecord
  uint64_t dataSize;    // bytes of entry data (entryEnd - position - 405)
  bool hasPatch;        // ENT_UPDATE: stats and patchSize are set
  PatchStats stats;
  uint64_t patchSize;   // bytes up to and with the terminator
  std::vector<uint8_t> extData;  // ENT_EXTENSION: the entry's data (of a delta, its head)
  uint8_t extKind = 0;           // ENT_EXTENSION: EXT_* from the head, 0 when it has none
  bool hasDelta = false;         // a delta entry (EXT_DELTA, EXT_DELTA_ADD): delta is set
  DeltaListing delta;
  std::string deltaProblem;      // why its data breaks the format, "" when it does not
};

struct InspectedUpdate {
  uint64_t fileSize = 0;
  uint64_t engineSize = 0;        // bytes in front of the StreamHeader
  uint32_t compressedSize = 0;    // T
  uint32_t decompressedSize = 0;  // N
  PackageHeader header{};
  PackageDigest digest;           // the digest block and whether it matches
  std::vector<InspectedEntry> entries;
};

// Decodes the update at path. When stream is not null it receives the whole
// decompressed package stream. False with a message when the file holds no
// package, or a package that breaks the layout.
bool inspect_update(const std::string& path, InspectedUpdate* update, std::vector<uint8_t>* stream,
                    std::string* error);

// The listing for people and the one for scripts.
std::string inspect_text(const InspectedUpdate& update);
std::string inspect_json(const InspectedUpdate& update);

// A JSON string of NUL-terminated text: quotes, backslashes and control
// characters escaped, other bytes as they stand.
std::string json_string(const char* s);

// The name of an entry type ("update", "add", ...; "type N" for others).
std::string entry_type_name(uint8_t type);

}  // namespace builder
