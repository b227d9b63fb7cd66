// The release manifest's digests: hex text and the digest of a file, over
// the SHA-256 of digest/.
#include "builder/io/sha256.h"

#include "builder/io/files.h"

namespace builder {

std::string hex_digest(const std::array<uint8_t, 32>& digest) {
  static const char HEX[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : digest) {
    s += HEX[b >> 4];
    s += HEX[b & 15];
  }
  return s;
}

bool file_sha256(const std::string& path, std::string* hex, std::string* error) {
  Sha256 sha;
  if (!read_in_pieces(path, [&](const uint8_t* p, size_t n) { sha.update(p, n); }, error)) return false;
  *hex = hex_digest(sha.finish());
  return true;
}

}  // namespace builder
