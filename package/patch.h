// The patch command stream of an update entry: a forward-only edit script that
// turns the old version of a file into the new one. The old file is consumed
// strictly in order and the output grows only at its end.
//
// Command byte: bits 7-6 the kind, bits 5-0 the count (1-63). A count field of
// 0 means a 16-bit count follows, low byte first (1-65535); a 16-bit 0 there
// is the terminator, whatever the kind bits say. INSERT and REPLACE carry
// their count of data bytes behind the count. The writer of commands is the
// builder's, in package/writer.h.
#pragma once

#include <stdint.h>

constexpr uint8_t PATCH_SKIP = 0x00;     // pass over count old bytes
constexpr uint8_t PATCH_COPY = 0x40;     // copy count old bytes to the output
constexpr uint8_t PATCH_INSERT = 0x80;   // output count data bytes
constexpr uint8_t PATCH_REPLACE = 0xC0;  // output count data bytes, pass over count old bytes
constexpr uint8_t PATCH_KIND_MASK = 0xC0;
constexpr uint8_t PATCH_COUNT_MASK = 0x3F;
constexpr uint32_t PATCH_MAX_COUNT = 65535;

struct PatchCommand {
  uint8_t kind;    // PATCH_*
  uint16_t count;  // 1-65535; 0 for the terminator
};

