// The delta entry: an update whose commands copy from anywhere in the old
// file, from other files of the old installation, or add a difference to old
// bytes. It travels as an entry of type ENT_EXTENSION, which an engine that
// knows only the base format skips whole; docs/format-delta.md describes it.
//
// Entry data:
//   "PRVX", version 1, kind EXT_DELTA        6 bytes
//   sourceCount                              1 byte, 1 to DELTA_MAX_SOURCES
//   sources 1 .. sourceCount-1               name length (1), name, size (4)
//   segments                                 each: controlSize, diffSize,
//                                            literalSize (4 bytes each), then
//                                            the three parts in that order
//   terminator                               a segment header of three zeros
// Source 0 is the file that the target search found.
//
// Kind EXT_DELTA_ADD makes a new file the way ENT_ADD does, from other old
// files only: it has no found target, so its table names every source, 0 to
// sourceCount-1, and the rest is the same. It is a kind of its own rather
// than an EXT_DELTA with an empty old name so that an engine that knows only
// EXT_DELTA refuses the package whole, before anything changes, instead of
// looking for a file without a name.
//
// A control command is a varint head, length << 3 | op: bits 0-1 the kind
// (DELTA_COPY, DELTA_ADD, DELTA_INSERT), bit 2 DELTA_SWITCH_SOURCE. COPY and
// ADD then give where they read: with the switch, the source index and an
// absolute offset (varints); without it, a zigzag varint displacement from
// the cursor, the end of the last COPY or ADD in the current source. ADD
// takes one difference byte per output byte (output = old + difference, mod
// 256) from the diff part; INSERT takes its bytes from the literal part.
// Varints are LEB128: 7 bits a byte, low first, at most 5 bytes.
#pragma once

#include <stdint.h>

// ENT_EXTENSION, the "PRVX" head and its version are the extension's
// (docs/format-extension.md); EXT_DELTA is one of its kinds.
#include "package/extension.h"

constexpr uint8_t DELTA_COPY = 0;
constexpr uint8_t DELTA_ADD = 1;
constexpr uint8_t DELTA_INSERT = 2;
constexpr uint8_t DELTA_KIND_MASK = 3;
constexpr uint8_t DELTA_SWITCH_SOURCE = 4;
constexpr uint32_t DELTA_OP_BITS = 3;

// The source table: the found target and at most 15 other files, so that
// the engine keeps every name in fixed memory.
constexpr uint32_t DELTA_MAX_SOURCES = 16;
constexpr uint32_t DELTA_MAX_NAME = 127;

// A segment's three parts together: the engine holds one segment at a time
// in a buffer of this size. Larger segments gain nothing under -lh5-, whose
// window is 8 KiB.
constexpr uint32_t DELTA_SEGMENT_MAX = 65536;
constexpr uint32_t DELTA_SEGMENT_HEADER_SIZE = 12;

// The longest varint: 35 bits, enough for a 32-bit length and the op bits.
constexpr uint32_t DELTA_VARINT_MAX_BYTES = 5;
