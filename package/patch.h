// The patch command stream of an update entry: a forward-only edit script that
// turns the old version of a file into the new one. The old file is consumed
// strictly in order and the output grows only at its end.
//
// Command byte: bits 7-6 the kind, bits 5-0 the count (1-63). A count field of
// 0 means a 16-bit count follows, low byte first (1-65535); a 16-bit 0 there
// is the terminator, whatever the kind bits say. INSERT and REPLACE carry
// their count of data bytes behind the count.
#pragma once

#include <cstdint>
#include <vector>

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

// Appends commands in the builder's habits: the short form for counts 1-63,
// the long form from 64 on, runs longer than 65535 split into several commands
// of the same kind, and the terminator as 00 00 00.
class PatchWriter {
 public:
  explicit PatchWriter(std::vector<uint8_t>* output) : out(output) {}
  void skip(uint64_t count) { run(PATCH_SKIP, count, nullptr); }
  void copy(uint64_t count) { run(PATCH_COPY, count, nullptr); }
  void insert(const uint8_t* data, uint64_t count) { run(PATCH_INSERT, count, data); }
  void replace(const uint8_t* data, uint64_t count) { run(PATCH_REPLACE, count, data); }
  void finish() { out->insert(out->end(), {0, 0, 0}); }
  // One command exactly as given (tests write unusual forms with it).
  void command(uint8_t kind, uint16_t count, const uint8_t* data, bool longForm);

 private:
  void run(uint8_t kind, uint64_t count, const uint8_t* data);
  std::vector<uint8_t>* out;
};
