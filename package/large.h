// Files and package streams beyond the base format's 32 bits
// (docs/format-large.md). The base records hold sizes and stream positions
// in 32-bit fields and the StreamHeader a 32-bit stream; three forms of the
// extension carry more without changing a byte of them:
//
// - EXT_SIZES (kind 14), an extension entry in front of the entry it sizes,
//   gives that entry's old size, new size and data size in 64 bits; the
//   sized entry's own fields keep the low 32 bits of each;
// - EXT_LARGE_ADD (kind 15), an added file whose record is an extension
//   entry, so that a reader of the base format skips it whole: the data is
//   the 6-byte head and the file's bytes;
// - the continued stream (package/container.h): a package stream over
//   4 GiB - 1 bytes goes on in a second compressed stream in front of the
//   StreamHeader.
//
// And one rule of the walk: a record's entryEnd holds the low 32 bits of the
// next record's position, which is the first position with those low bits
// at or behind the end of the record, unless an EXT_SIZES gives the data's
// size. In a stream below 4 GiB that position is the field itself, as the
// base format has it.
//
// Plain code over <stdint.h> and <string.h>, no I/O: the engine and the
// builder share it.
#pragma once

#include <stdint.h>
#include <string.h>

#include "package/extension.h"
#include "package/fields.h"
#include "package/records.h"

constexpr uint8_t EXT_SIZES = 14;      // the 64-bit sizes of the entry it stands in front of
constexpr uint8_t EXT_LARGE_ADD = 15;  // a new file whose record is an extension entry

// The largest size and position: what a signed 64-bit file offset (off_t)
// holds. A file system holds less (ext4 16 TiB, XFS and Btrfs 8 EiB); the
// format asks only that a size fit the system's offsets.
constexpr uint64_t LARGE_SIZE_MAX = 0x7FFFFFFFFFFFFFFFull;
// A size that the base records' 32-bit fields hold.
constexpr uint64_t BASE_SIZE_MAX = 0xFFFFFFFFull;

// --- EXT_SIZES ---------------------------------------------------------------------
// Data: "PRVX", version 1, kind 14, then oldSize, newSize and dataSize,
// 8 bytes each: 30 bytes.
constexpr uint32_t EXT_SIZES_SIZE = EXT_HEADER_SIZE + 3 * 8;

struct LargeSizes {
  uint64_t oldSize;   // the old version's size (0 for a new file)
  uint64_t newSize;   // the new version's size
  uint64_t dataSize;  // the sized entry's data: its entryEnd less the end of its record
};

// Parses the data of an EXT_SIZES entry; false for another magic, version,
// kind or size, or a size beyond LARGE_SIZE_MAX.
inline bool large_sizes_parse(const uint8_t* d, uint32_t size, LargeSizes* s) {
  if (size != EXT_SIZES_SIZE || memcmp(d, EXT_MAGIC, 4) != 0 || d[4] != EXT_VERSION || d[5] != EXT_SIZES)
    return false;
  s->oldSize = get_le64(d + 6);
  s->newSize = get_le64(d + 14);
  s->dataSize = get_le64(d + 22);
  return s->oldSize <= LARGE_SIZE_MAX && s->newSize <= LARGE_SIZE_MAX && s->dataSize <= LARGE_SIZE_MAX;
}

// Writes the data of an EXT_SIZES entry into out (EXT_SIZES_SIZE bytes).
inline void large_sizes_format(const LargeSizes& s, uint8_t* out) {
  memcpy(out, EXT_MAGIC, 4);
  out[4] = EXT_VERSION;
  out[5] = EXT_SIZES;
  put_le64(out + 6, s.oldSize);
  put_le64(out + 14, s.newSize);
  put_le64(out + 22, s.dataSize);
}

// The kinds an EXT_SIZES may size: extension entries only, so that a reader
// of the base format, which skips them whole, never takes a record's low
// 32 bits for a size.
inline bool large_sizes_may_size(uint8_t kind) {
  return kind == EXT_DELTA || kind == EXT_DELTA_ADD || kind == EXT_LARGE_ADD;
}

// Whether the record of the sized entry (of a kind large_sizes_may_size
// takes), which ends at stream position recordEnd, agrees with the sizes:
// its oldSize, newSize and entryEnd fields hold the low 32 bits of the old
// size, the new size and recordEnd + dataSize; a new file has no old size;
// an EXT_LARGE_ADD's data is its head and the file's bytes. The position
// behind the data must fit LARGE_SIZE_MAX too.
inline bool large_sizes_fit(const LargeSizes& s, uint8_t kind, const EntryRecord& e, uint64_t recordEnd) {
  if (recordEnd > LARGE_SIZE_MAX || s.dataSize > LARGE_SIZE_MAX - recordEnd) return false;
  const uint64_t end = recordEnd + s.dataSize;
  if (e.oldSize != uint32_t(s.oldSize) || e.newSize != uint32_t(s.newSize) || e.entryEnd != uint32_t(end)) return false;
  if (kind != EXT_DELTA && s.oldSize != 0) return false;
  return kind != EXT_LARGE_ADD || s.dataSize == EXT_HEADER_SIZE + s.newSize;
}

// --- EXT_LARGE_ADD -------------------------------------------------------------------
// Whether the first bytes of an entry's data (at least EXT_HEADER_SIZE) are
// an EXT_LARGE_ADD's head; the file's bytes follow it.
inline bool large_add_head(const uint8_t* d) {
  return memcmp(d, EXT_MAGIC, 4) == 0 && d[4] == EXT_VERSION && d[5] == EXT_LARGE_ADD;
}
inline void large_add_head_format(uint8_t* out) {
  memcpy(out, EXT_MAGIC, 4);
  out[4] = EXT_VERSION;
  out[5] = EXT_LARGE_ADD;
}

// --- The walk in a stream over 4 GiB -----------------------------------------------
// The position a record's 32-bit entryEnd field names when no EXT_SIZES
// sizes the entry: the first position at or behind recordEnd whose low
// 32 bits are the field, so an entry's data is below 4 GiB. In a stream
// below 4 GiB a field below recordEnd names a position beyond the stream,
// which the walk refuses as the base format does.
inline uint64_t entry_end_position(uint32_t field, uint64_t recordEnd) {
  const uint64_t at = (recordEnd & ~BASE_SIZE_MAX) | field;
  return at >= recordEnd ? at : at + (BASE_SIZE_MAX + 1);
}
