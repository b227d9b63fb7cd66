// Why the engine stopped on a package it could not read: the reason it keeps
// inside the process, for every kind of damage, while the console shows
// "Unable to Open Update File" and not a byte more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "self_applying.h"
#include "engine/run.h"
#include "harness.h"
#include "lh5/encoder.h"
#include "package/entries.h"
#include "package/writer.h"
#include "tests/update/in_process.h"

using harness::TempDir;
using harness::Transcript;

namespace {

// How a package of two entries (a directory, then an update) is damaged.
struct Damage {
  const char* what;
  void (*stream)(std::vector<uint8_t>& s);       // the package stream before compression
  void (*container)(std::vector<uint8_t>& packed, uint32_t* headerT, uint32_t* n, uint32_t* trailer);
  const char* reason;
  bool afterHeader;  // the stop comes after the title line's newlines
};

constexpr uint32_t SECOND = PACKAGE_HEADER_SIZE + ENTRY_RECORD_SIZE;  // the update's record

std::vector<uint8_t> sample() {
  PackageStream s;
  s.header(package_header_make(2, 0, "", ""));
  s.entry(entry_record_make(ENT_MKDIR, "", "", "D"));
  EntryRecord u = entry_record_make(ENT_UPDATE, "F", "", "F");
  s.entry(u, std::vector<uint8_t>{0x41, 0, 0, 0});  // a copy of 1, the terminator
  return s.bytes;
}

TEST(FaultReason, EveryStopSaysWhyInsideAndOnlyThatItCannotOpenOutside) {
  const Damage cases[] = {
      {"a trailer beyond the file", nullptr,
       [](std::vector<uint8_t>&, uint32_t*, uint32_t*, uint32_t* trailer) { *trailer = 1u << 30; },
       "no package appended (its trailer points outside the file)", false},
      {"a StreamHeader that disagrees", nullptr,
       [](std::vector<uint8_t>&, uint32_t* headerT, uint32_t*, uint32_t*) { ++*headerT; },
       "no package appended (the trailer and the stream header disagree)", false},
      {"N below the PackageHeader", nullptr, [](std::vector<uint8_t>&, uint32_t*, uint32_t* n, uint32_t*) { *n = 96; },
       "the package stream is shorter than its header", false},
      {"compressed bytes of one bits", nullptr,
       [](std::vector<uint8_t>& packed, uint32_t*, uint32_t*, uint32_t*) { std::fill(packed.begin(), packed.end(), 0xFF); },
       "the compressed package stream is damaged: a code's count is larger than its alphabet", false},
      {"a title without its NUL", [](std::vector<uint8_t>& s) { std::fill_n(s.begin() + 5, TITLE_FIELD_SIZE, 'T'); },
       nullptr, "the package title has no terminating NUL", false},
      {"a name without its NUL",
       [](std::vector<uint8_t>& s) { std::fill_n(s.begin() + SECOND + 1, NAME_FIELD_SIZE, 'N'); }, nullptr,
       "entry 2: a name field has no terminating NUL", true},
      {"an entryEnd beyond N", [](std::vector<uint8_t>& s) { put_le32(s.data() + SECOND + 401, 1u << 20); }, nullptr,
       "entry 2: its entryEnd lies outside the package stream", true},
      {"a patch without its terminator",
       [](std::vector<uint8_t>& s) {
         s.resize(s.size() - 3);
         put_le32(s.data() + SECOND + 401, uint32_t(s.size()));
       },
       nullptr, "entry 2: its patch has no terminator before entryEnd", true},
      {"one entry more than there are", [](std::vector<uint8_t>& s) { s[0] = 3; }, nullptr,
       "entry 3: runs past the end of the package stream", true},
      // The first chunk holds the whole stream: it is decoded, its byte too
      // many from zero bits, before the walk moves behind the first entry.
      {"N one byte larger than the stream", nullptr,
       [](std::vector<uint8_t>&, uint32_t*, uint32_t* n, uint32_t*) { ++*n; },
       "entry 1: the compressed package stream is damaged: its codes take bits behind its compressed bytes", true},
      // Bytes behind the last entry that do not decode: the stream cut short,
      // its header and trailer made to agree.
      {"a stream cut behind its last entry",
       [](std::vector<uint8_t>& s) {
         uint32_t x = 1;
         for (int i = 0; i < 20000; i++, x = x * 1103515245u + 12345u) s.push_back(uint8_t(x >> 24));
       },
       [](std::vector<uint8_t>& packed, uint32_t* headerT, uint32_t*, uint32_t* trailer) {
         packed.resize(packed.size() * 9 / 10);
         *headerT = *trailer = uint32_t(packed.size());
       },
       "the package stream does not decode to its end: its codes take bits behind its compressed bytes", true},
  };
  for (const Damage& c : cases) {
    std::vector<uint8_t> stream = sample();
    if (c.stream) c.stream(stream);
    std::vector<uint8_t> packed = lh5_compress(stream.data(), stream.size());
    uint32_t t = uint32_t(packed.size()), n = uint32_t(stream.size()), trailer = t;
    if (c.container) c.container(packed, &t, &n, &trailer);
    TempDir dir;
    std::string update = dir / "update", error;
    ASSERT_TRUE(write_self_applying_raw(harness::engine_path(), update, packed.data(), packed.size(), t, n, trailer,
                                        &error));
    TempDir work;
    std::string console = dir / "console";
    EXPECT_EQ(harness::run_in_process(update, work.path(), console.c_str()), RUN_UNREADABLE) << c.what;
    Transcript expected = Transcript().banner();
    if (c.afterHeader) expected.newline().newline();
    EXPECT_EQ(harness::read_file(console), expected.unable_to_open_update().bytes) << c.what;
    char reason[256];
    run_fault_describe(reason, sizeof reason);
    EXPECT_EQ(std::string(reason), c.reason) << c.what;
  }
}

TEST(FaultReason, NoneForARunThatReadsItsPackage) {
  TempDir dir, work;
  std::string update = dir / "update";
  PackageStream s;
  s.header(package_header_make(0, 0, "", ""));
  harness::make_update(update, s.bytes);
  EXPECT_EQ(harness::run_in_process(update, work.path()), RUN_APPLIED);
  char reason[8] = "x";
  run_fault_describe(reason, sizeof reason);
  EXPECT_STREQ(reason, "");
  // A reason is cut to the room it is given.
  run_fault = RunFault{RUN_FAULT_WALK, PACKAGE_WALK_SOURCE_FAILED, 12, STREAM_BAD_DISTANCE, false};
  run_fault_describe(reason, sizeof reason);
  EXPECT_STREQ(reason, "entry 1");
}

}  // namespace
