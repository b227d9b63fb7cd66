// Writes a one-member .lzh archive (level-0 header) around a raw "-lh5-"
// stream. Level-0 header layout, little-endian:
//   0  header size (bytes from offset 2 to the end of the header)
//   1  checksum: sum of those bytes mod 256
//   2  method, 5 bytes ("-lh5-")
//   7  compressed size, 32 bits
//  11  original size, 32 bits
//  15  MS-DOS time and date, 32 bits
//  19  attribute
//  20  header level (0)
//  21  name length, then the name
//   .  CRC-16 of the original, 16 bits
// The compressed bytes follow; a 0 byte ends the archive.
#include "tests/lh5/lzh_writer.h"

#include <stdexcept>

uint16_t lzh_crc16(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; i++) {
    crc = uint16_t(crc ^ data[i]);
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

namespace {
void put32(std::vector<uint8_t>& out, uint64_t v) {
  if (v > 0xFFFFFFFFu) throw std::length_error("member too large for a level-0 header");
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

void lzh_append_member(std::vector<uint8_t>& archive, const std::string& name,
                       const std::vector<uint8_t>& original, const std::vector<uint8_t>& stream) {
  if (name.size() > 200) throw std::length_error("member name too long");
  std::vector<uint8_t> out = {0, 0};
  for (char c : std::string("-lh5-")) out.push_back(uint8_t(c));
  put32(out, stream.size());
  put32(out, original.size());
  put32(out, 0x5A210000u);  // 2025-01-01 00:00:00
  out.push_back(0x20);       // archive attribute
  out.push_back(0);          // header level
  out.push_back(uint8_t(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  uint16_t crc = lzh_crc16(original.data(), original.size());
  out.push_back(uint8_t(crc));
  out.push_back(uint8_t(crc >> 8));
  out[0] = uint8_t(out.size() - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < out.size(); i++) sum = uint8_t(sum + out[i]);
  out[1] = sum;
  archive.insert(archive.end(), out.begin(), out.end());
  archive.insert(archive.end(), stream.begin(), stream.end());
}

void lzh_finish_archive(std::vector<uint8_t>& archive) { archive.push_back(0); }

std::vector<uint8_t> lzh_archive(const std::string& name, const std::vector<uint8_t>& original,
                                 const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> archive;
  lzh_append_member(archive, name, original, stream);
  lzh_finish_archive(archive);
  return archive;
}
