// The integer fields every part of the format is made of, read and written
// in one place: little-endian fields of a fixed width (the records, the
// container, the extension, the delta, the journal), fields of either byte
// order (an ELF file's, package/elf.h), LEB128 varints and the zigzag form
// of signed differences (the delta's commands, the stamps' times).
//
// Inline functions over plain bytes: the engine's hot paths read fields
// through them with no call, and the builder writes with the same rules.
#pragma once

#include <stdint.h>

// --- Fixed-width fields ----------------------------------------------------------
// A little-endian field of 1 to 8 bytes.
inline uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) { put_le(p, v, 4); }
inline uint64_t get_le64(const uint8_t* p) { return get_le(p, 8); }
inline void put_le64(uint8_t* p, uint64_t v) { put_le(p, v, 8); }

// A field of 1 to 8 bytes in the byte order big says: the fields of a file
// whose order its own header gives.
inline uint64_t get_ordered(const uint8_t* p, int bytes, bool big) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; k++) v |= uint64_t(p[big ? bytes - 1 - k : k]) << (8 * k);
  return v;
}

// --- Varints ---------------------------------------------------------------------
// LEB128: 7 bits a byte, low bits first, the top bit set on every byte but
// the last. Each use bounds its own length: MaxBytes is the longest form it
// takes (5 for the delta's 35 bits, 10 for 64 bits).
constexpr uint32_t LEB128_MAX_BYTES = 10;

// A varint of at most MaxBytes bytes from *p up to end, moving *p behind it.
// False when it runs past end, takes more than MaxBytes bytes, or (at ten
// bytes) holds bits beyond the 64th: the tenth byte holds bit 63 alone.
template <uint32_t MaxBytes>
inline bool leb128_get(const uint8_t** p, const uint8_t* end, uint64_t* value) {
  static_assert(MaxBytes >= 1 && MaxBytes <= LEB128_MAX_BYTES, "a varint of at most 64 bits");
  uint64_t v = 0;
  for (uint32_t k = 0; k < MaxBytes; k++) {
    if (*p == end) return false;
    uint8_t b = *(*p)++;
    if (k == LEB128_MAX_BYTES - 1 && b > 1) return false;
    v |= uint64_t(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

// Writes v at q (room for LEB128_MAX_BYTES); returns the end of what it wrote.
inline uint8_t* leb128_put(uint8_t* q, uint64_t v) {
  while (v >= 0x80) {
    *q++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *q++ = uint8_t(v);
  return q;
}

// Zigzag: the signed differences 0, -1, 1, -2, 2, ... as 0, 1, 2, 3, 4, ...,
// so that a small difference of either sign makes a short varint. The
// difference travels as the 64-bit two's complement of its value: a sum
// with it wraps as the writer's difference did.
inline uint64_t zigzag_encode(uint64_t difference) { return (difference << 1) ^ (0 - (difference >> 63)); }
inline uint64_t zigzag_decode(uint64_t zigzag) { return (zigzag >> 1) ^ (0 - (zigzag & 1)); }
