// What `inspect` says of extension entries and of the package digest
// (docs/format-extension.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/extension.h"

namespace builder {

// What the bytes between the engine's image and the StreamHeader say.
struct PackageDigest {
  bool present = false;   // a digest block is there
  bool intact = false;    // ... and the digest matches
  uint64_t imageEnd = 0;  // where the engine's ELF image ends
  std::string problem;    // why a package is damaged, "" when it is not
};
// Checks the update file open at fd whose StreamHeader lies at headerOffset.
PackageDigest package_digest_of(int fd, uint64_t headerOffset);

// One line on an extension entry's data for `inspect`, and its JSON fields
// (", \"ext\": {...}").
std::string extension_text(const uint8_t* data, size_t size);
std::string extension_json(const uint8_t* data, size_t size);
// The patterns of a parsed EXT_EXCLUDES list, in order.
std::vector<std::string> excluded_patterns(const ExtensionData& list);

}  // namespace builder
