// The mark by which the builder recognises an apply engine: an ELF note that
// every engine executable carries, in a note segment of its own image.
//
//   offset 0   namesz   4   8 (the name and its NUL)
//   offset 4   descsz   4   8
//   offset 8   type     4   ENGINE_NOTE_TYPE
//   offset 12  name     8   "Parvane" and a NUL
//   offset 20  desc     8   the package layout version the engine reads (32-bit),
//                           then 32 bits of zero kept for later use
//
// A note costs 28 bytes, survives stripping and the linker's removal of
// unused sections (notes are always kept), and is found through the program
// headers without running the file. docs/engine-marker.md describes it.
#pragma once

#include <stdint.h>
#include <string.h>

#include "package/fields.h"

constexpr char ENGINE_NOTE_NAME[] = "Parvane";
constexpr uint32_t ENGINE_NOTE_NAME_SIZE = sizeof ENGINE_NOTE_NAME;  // with the NUL
constexpr uint32_t ENGINE_NOTE_TYPE = 1;
constexpr uint32_t ENGINE_NOTE_DESC_SIZE = 8;
// The package layout that the engine reads: 1 is the layout of the records
// in package/records.h and of the patch commands in package/patch.h.
constexpr uint32_t ENGINE_NOTE_LAYOUT = 1;

static_assert(ENGINE_NOTE_NAME_SIZE % 4 == 0, "the note's descriptor follows its name without padding");

// Whether the notes of one note segment, its size bytes at seg, hold the
// engine's; *layout its version then. Notes are walked with the segment's
// alignment (8 when it is aligned to 8 bytes, else 4), their integers in the
// file's byte order; a note whose name or descriptor runs past the segment
// ends the walk.
inline bool engine_note_find(const uint8_t* seg, uint64_t size, uint64_t segmentAlign, bool big, uint32_t* layout) {
  const uint64_t align = segmentAlign == 8 ? 8 : 4;
  auto round = [align](uint64_t v) { return (v + align - 1) / align * align; };
  uint64_t at = 0;
  while (size - at >= 12) {
    const uint64_t nameSize = get_ordered(seg + at, 4, big), descSize = get_ordered(seg + at + 4, 4, big);
    const uint64_t type = get_ordered(seg + at + 8, 4, big);
    const uint64_t name = at + 12, desc = name + round(nameSize);
    if (round(nameSize) > size - name || round(descSize) > size - desc) return false;
    if (nameSize == ENGINE_NOTE_NAME_SIZE && type == ENGINE_NOTE_TYPE && descSize == ENGINE_NOTE_DESC_SIZE &&
        memcmp(seg + name, ENGINE_NOTE_NAME, ENGINE_NOTE_NAME_SIZE) == 0) {
      *layout = uint32_t(get_ordered(seg + desc, 4, big));
      return true;
    }
    at = desc + round(descSize);
  }
  return false;
}
