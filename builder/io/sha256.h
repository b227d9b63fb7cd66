// SHA-256 in the builder's terms: the digests that the release manifest
// lists, over the one implementation in digest/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "digest/sha256.h"

namespace builder {

class Sha256 {
 public:
  Sha256() { sha256_init(&state); }
  void update(const uint8_t* data, size_t size) { sha256_update(&state, data, size); }
  // The digest of everything given; the object is spent afterwards.
  std::array<uint8_t, 32> finish() {
    std::array<uint8_t, 32> d;
    sha256_final(&state, d.data());
    return d;
  }

 private:
  Sha256State state;
};

// The digest as 64 lower-case hex digits.
std::string hex_digest(const std::array<uint8_t, 32>& digest);

// The SHA-256 of a file in hex; false with a message on a read error.
bool file_sha256(const std::string& path, std::string* hex, std::string* error);

}  // namespace builder
