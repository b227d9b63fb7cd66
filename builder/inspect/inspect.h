// Reading an update back: the trailer, the StreamHeader, and the package
// stream decoded with the engine's own DecompressedStream, then the header
// and every entry, with the copied, inserted, replaced and skipped bytes of
// each patch. `parvane-build inspect` prints it as text or JSON: a summary,
// and with the listing every entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/diff/delta.h"
#include "builder/diff/diff.h"
#include "builder/inspect/extension_listing.h"
#include "builder/inspect/json.h"
#include "package/records.h"

namespace builder {

// An entry's record as inspect keeps it: its names as strings, since a
// record read has room for the longest names, which the thousands of
// entries of a package kept at once need not hold. The names are those an
// EXT_LONG_NAMES entry in front gave, where one did.
struct InspectedRecord {
  uint8_t type = 0;
  std::string oldName, backupName, newName;
  uint16_t oldChecksum = 0, newChecksum = 0;
  uint64_t oldSize = 0, newSize = 0;  // an EXT_SIZES in front gives them whole
  uint16_t fileTime = 0, fileDate = 0;
  uint32_t entryEnd = 0;
};

struct InspectedEntry {
  InspectedRecord record;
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

// What the ELF header of the engine in front of the package says it runs on.
struct EngineTarget {
  bool elf = false;           // the file starts with an ELF header
  unsigned bits = 0;          // 32 or 64
  bool littleEndian = false;
  uint16_t machine = 0;       // e_machine
  std::string name;           // the target (builder/checks/target.h), "" when none we know
};
std::string machine_name(uint16_t machine);

// Whether a detached signature lies beside the update (NAME.minisig). Only
// its existence is looked at: inspect checks no signature.
enum class Signature { NOT_LOOKED_FOR, ABSENT, PRESENT };

struct InspectedUpdate {
  uint64_t fileSize = 0;
  uint64_t engineSize = 0;        // bytes in front of the StreamHeader: the engine and the digest block
  uint32_t compressedSize = 0;    // T
  uint32_t decompressedSize = 0;  // N
  PackageHeader header{};
  PackageDigest digest;           // the digest block and whether it matches
  std::vector<InspectedEntry> entries;
  EngineTarget target;
  Signature signature = Signature::NOT_LOOKED_FOR;
  std::string signatureFile;      // the name looked for
  // The engine's own image: in front of the digest block when there is one,
  // else everything in front of the StreamHeader.
  uint64_t image_size() const { return digest.present ? digest.imageEnd : engineSize; }
};

// The OPT_* bits of the package's EXT_PACKAGE_OPTIONS entry (0 without
// one: a package of the base format, or of an earlier builder).
uint32_t package_options(const InspectedUpdate& update);

// The entries by what they do, and the bytes of files they read and write.
struct EntryKinds {
  uint64_t updates = 0, updatesByDelta = 0;  // patches and delta updates, both counted in updates
  uint64_t adds = 0, addsByDelta = 0;        // new files, carried whole or made by a delta
  uint64_t deletes = 0, dirsMade = 0, dirsRemoved = 0;
  uint64_t links = 0, setInfos = 0, stamps = 0, fileInfos = 0;
  uint64_t specials = 0, ownerships = 0;  // FIFOs and devices; owners and attributes
  // Hard links: the names linked, the files they name (the groups), the
  // names made files of their own (a group split); the files written with
  // holes.
  uint64_t hardLinks = 0, linkGroups = 0, separated = 0, sparseFiles = 0;
  uint64_t others = 0;    // types the engine skips, extension data it does not know
  // Deletes with the deleted version's digest, which keep a file the user
  // changed; adds of configuration files, whose user's changes win.
  uint64_t deletesKeepingChanged = 0, configFiles = 0;
  std::vector<std::string> excluded;  // the patterns left out of the update, as recorded
  uint64_t oldBytes = 0;  // the old versions the updates read
  uint64_t newBytes = 0;  // the new versions the updates and adds write
};
EntryKinds entry_kinds(const InspectedUpdate& update);
// Whether the entry before entries[index] is an EXT_FILE_INFO with flag set.
bool entry_has_file_info(const InspectedUpdate& update, size_t index, uint16_t flag);

// Decodes the update at path. When stream is not null it receives the whole
// decompressed package stream. False with a message when the file holds no
// package, or a package that breaks the layout.
// Looks for the signature beside it.
bool inspect_update(const std::string& path, InspectedUpdate* update, std::vector<uint8_t>* stream,
                    std::string* error);

// The same for the update on standard input, copied first to a temporary
// file that is unlinked at once: the package is found from the file's end,
// which a pipe has only when it closes. The copy takes no memory beyond its
// buffer, and at most the largest file the reader handles.
bool inspect_standard_input(InspectedUpdate* update, std::vector<uint8_t>* stream, std::string* error);

// The summary for people and the same for scripts; with list, every entry
// behind it.
std::string inspect_text(const InspectedUpdate& update, bool list = true);
std::string inspect_json(const InspectedUpdate& update, bool list = true);

// The name of an entry type ("update", "add", ...; "type N" for others).
std::string entry_type_name(uint8_t type);

}  // namespace builder
