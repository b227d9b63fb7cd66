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
// (oldDigest nullptr, or the old version's of a changed configuration
// file): the digests, the mode and time of p's new file, and for a
// configuration file its mark.
std::vector<uint8_t> file_info_data(const PlannedEntry& p, const uint8_t* oldDigest,
                                    const uint8_t* newDigest);
// The EXT_FILE_INFO data in front of a delete: the digest of the version it
// removes, and (newDigest, or nullptr) of the version that the package puts
// under a name that differs from the deleted one in case only. No mode or
// time: nothing is left to have them.
std::vector<uint8_t> delete_info_data(const uint8_t* oldDigest, const uint8_t* newDigest);
// The data of the EXT_PACKAGE_OPTIONS entry that opens a package of the
// extended form: PKG_OPTION_* bits (its names are exact, and what the vendor
// asked of the engine).
std::vector<uint8_t> package_options_data(uint32_t options);
// The data of a planned ENT_EXTENSION entry (a link, a node, an owner in
// place, a mode and time, a list of them).
std::vector<uint8_t> planned_extension_data(const PlannedEntry& p);

// The EXT_EXCLUDES data that records the patterns left out of the update,
// for a check and inspect to show: as many of them, in order, as the
// engine's buffer holds; *left says how many did not fit.
std::vector<uint8_t> excludes_data(const PathPatterns& patterns, size_t* left);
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
