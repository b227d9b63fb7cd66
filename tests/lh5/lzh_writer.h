// Writes a one-member .lzh archive (level-0 header) around a raw "-lh5-"
// stream, so that LHA tools written by others can test and extract it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// CRC-16/ARC (polynomial 0x8005 reflected, initial value 0), the CRC of
// an .lzh member.
uint16_t lzh_crc16(const uint8_t* data, size_t size);

// Appends a member named name (at most 200 characters) whose body is stream,
// the "-lh5-" stream of original.
void lzh_append_member(std::vector<uint8_t>& archive, const std::string& name,
                       const std::vector<uint8_t>& original, const std::vector<uint8_t>& stream);
// Appends the archive's end mark.
void lzh_finish_archive(std::vector<uint8_t>& archive);

// A whole archive of one member.
std::vector<uint8_t> lzh_archive(const std::string& name, const std::vector<uint8_t>& original,
                                 const std::vector<uint8_t>& stream);
