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

constexpr char ENGINE_NOTE_NAME[] = "Parvane";
constexpr uint32_t ENGINE_NOTE_NAME_SIZE = sizeof ENGINE_NOTE_NAME;  // with the NUL
constexpr uint32_t ENGINE_NOTE_TYPE = 1;
constexpr uint32_t ENGINE_NOTE_DESC_SIZE = 8;
// The package layout that the engine reads: 1 is the layout of the records
// in package/records.h and of the patch commands in package/patch.h.
constexpr uint32_t ENGINE_NOTE_LAYOUT = 1;

static_assert(ENGINE_NOTE_NAME_SIZE % 4 == 0, "the note's descriptor follows its name without padding");
