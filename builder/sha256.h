// SHA-256 (FIPS 180-4), for the digests that the release manifest lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace builder {

class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* data, size_t size);
  // The digest of everything given; the object is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void block(const uint8_t* p);
  uint32_t h[8];
  uint8_t pending[64];
  size_t pendingSize = 0;
  uint64_t total = 0;  // bytes given
};

// The digest as 64 lower-case hex digits.
std::string hex_digest(const std::array<uint8_t, 32>& digest);

// The SHA-256 of a file in hex; false with a message on a read error.
bool file_sha256(const std::string& path, std::string* hex, std::string* error);

}  // namespace builder
