// The builder's side of the package extension (docs/format-extension.md):
// the data of the ENT_EXTENSION entries it writes and the file digests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "builder/plan/plan.h"
#include "digest/sha256.h"

namespace builder {

// The EXT_FILE_INFO data in front of an update (oldDigest set) or an add
// (oldDigest nullptr): the digests, and the mode and time of p's new file.
std::vector<uint8_t> file_info_data(const PlannedEntry& p, const uint8_t* oldDigest,
                                    const uint8_t* newDigest);
// The data of a planned ENT_EXTENSION entry (a link, a mode and time, a
// list of them).
std::vector<uint8_t> planned_extension_data(const PlannedEntry& p);

// The size and SHA-256 of the files that hard links name, by their file on
// disk, each read once however many names link to it.
struct LinkedFile {
  uint64_t size;
  uint8_t digest[SHA256_DIGEST_SIZE];
};
using LinkedFiles = std::map<std::string, LinkedFile>;
// The data of an EXT_HARDLINK entry: the size and SHA-256 of the file
// (p.newFile, read unless files has it) and its first name; false with a
// message on a read error.
bool hardlink_data(const PlannedEntry& p, LinkedFiles* files, std::vector<uint8_t>* data, std::string* error);

// Packs every run of consecutive EXT_SET_INFO entries of the plan into
// EXT_STAMPS entries, each as long as the engine's buffer allows, in the
// same order.
void pack_stamps(Plan* plan);

// The FileChecksum, SHA-256 and size of a file, in one read; false with a
// message on a read error.
bool file_sums_of(const std::string& path, uint16_t* checksum, uint8_t digest[SHA256_DIGEST_SIZE],
                  uint64_t* size, std::string* error);

}  // namespace builder
