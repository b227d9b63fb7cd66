// The patch command stream, end to end through the engine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>

#include "builder/diff/delta.h"
#include "harness.h"
#include "in_process.h"
#include "patches.h"
#include "platform/os2.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

// Feeds command streams and deltas to the update engine and compares the exit status, console text
// and resulting file with what is expected. The first tests pack hand-written stream bytes into a
// one-entry package through run_patch, so the exact encoding is under test; the size test lets the
// harness make its entry from two contents. The last test encodes a delta while building its
// expected output alongside, then applies the same update with mapping available and with it
// refused.
struct PatchCase {
  const char* what;
  std::string oldData;
  std::string patch;  // command stream bytes
  std::string newData;
};

// Runs one update entry F -> F with the given patch; the checksum and size
// are the expected output's.
RunResult run_patch(const PatchCase& c, TempDir& dir) {
  harness::write_file(dir / "F", c.oldData);
  EntryRecord e = entry_record_make(ENT_UPDATE, "F", "", "F");
  e.oldChecksum = harness::checksum(c.oldData);
  e.newChecksum = harness::checksum(c.newData);
  e.oldSize = uint32_t(c.oldData.size());
  e.newSize = uint32_t(c.newData.size());
  return harness::run_package(harness::package_of(0, {{e, c.patch}}), dir.path());
}

// Builds the whole console text of a run that updates F and nothing else, so a stray message fails
// the comparison too. The 1 in the report is the count of updated files.
std::string updated_ok() {
  Transcript t = harness::run_start();
  t.verifying("F").updating("F").successful();
  return t.report(0, 0, 0, 0, 1, 0).bytes;
}

TEST(Patch, CommandForms) {
  // A command byte has six bits for its count, so 63 is the largest short count; 64 and 300 need
  // the long form. The different letters make a miscounted skip visible.
  std::string k(300, 'k'), s64(64, 's'), s63(63, 't');
  // The top two bits give the kind: 00 skips old bytes, 40 copies them, 80 inserts bytes from the
  // stream, C0 inserts while skipping as many old bytes. A zero count means a 16-bit little-endian
  // count follows, and zero there ends the stream. In the worked example, 42 copies KL, C2 puts xy
  // over MN, 42 copies OP and 81 inserts z. Lengths are passed explicitly because the streams hold
  // NUL bytes.
  PatchCase cases[] = {
      {"worked example", "KLMNOP", std::string("\x42\xC2xy\x42\x81z\x00\x00\x00", 10), "KLxyOPz"},
      {"long form with a small count", "ABCDEFG", std::string("\x40\x05\x00\x00\x00\x00", 6), "ABCDE"},
      {"terminator with kind bits 40", "AB", std::string("\x42\x40\x00\x00", 4), "AB"},
      {"terminator with kind bits 80", "AB", std::string("\x42\x80\x00\x00", 4), "AB"},
      {"terminator with kind bits C0", "AB", std::string("\x42\xC0\x00\x00", 4), "AB"},
      {"only the terminator", "OLD", std::string("\x00\x00\x00", 3), ""},
      {"copy of 300, long form", k, std::string("\x40\x2C\x01\x00\x00\x00", 6), k},
      {"skip 64 long, copy 63 short", s64 + s63,
       std::string("\x00\x40\x00\x7F\x00\x00\x00", 7), s63},
      {"skip 63 short, copy 64 long", s63 + s64,
       std::string("\x3F\x40\x40\x00\x00\x00\x00", 7), s64},
      {"stops before the end of the old file", "KEEPREST", std::string("\x44\x00\x00\x00", 4), "KEEP"},
      {"two commands of a kind add up", "ABCDEF", std::string("\x42\x43\x00\x00\x00", 5), "ABCDE"},
      {"insert of 65535, long form", "",
       std::string("\x80\xFF\xFF", 3) + std::string(65535, 'i') + std::string(3, '\0'),
       std::string(65535, 'i')},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RunResult r = run_patch(c, dir);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, updated_ok()) << c.what;
    EXPECT_EQ(harness::read_file(dir / "F"), c.newData) << c.what;
  }
}

TEST(Patch, OutputsAroundTheBufferSize) {
  for (size_t size : {4095u, 4096u, 4097u, 8192u, 100000u}) {
    std::string oldData(size, 0), newData(size, 0);
    for (size_t i = 0; i < size; i++) {
      oldData[i] = char(i % 253);
      // Adds one to the byte at every multiple of 1000: size 4097 gets five changes, at 0 to 4000,
      // with long equal runs between them.
      newData[i] = char(i % 253 + (i % 1000 == 0));
    }
    TempDir dir;
    harness::write_file(dir / "F", oldData);
    RunResult r = harness::run_package(
        harness::package_of(0, {harness::update_entry("F", "", "F", oldData, newData)}), dir.path());
    EXPECT_EQ(r.err, updated_ok()) << size;
    EXPECT_EQ(harness::read_file(dir / "F"), newData) << size;
  }
}

TEST(Patch, MoreOldBytesThanTheFileHoldsFailsTheEntry) {
  // 45 asks for five old bytes where the file has three.
  PatchCase c = {"copy past the end", "ABC", std::string("\x45\x00\x00\x00", 4), "ABC\0\0"};
  TempDir dir;
  RunResult r = run_patch(c, dir);
  Transcript t = harness::run_start();
  t.verifying("F").updating("F").updated_file_corrupt();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 0, 0, {"F"}).bytes);
  // The failed entry must leave the old file in place and no temporary file behind.
  EXPECT_EQ(harness::read_file(dir / "F"), "ABC");
  EXPECT_FALSE(harness::exists(dir / "_UPDTEMP.AAA"));
}

TEST(Patch, DeltaSourcesGiveTheSameBytesMappedOrRead) {
  // Commands that jump about two sources, across the read blocks' edges
  // (32 KiB steps) and the ends of the files, with copies and additions:
  // the output is the same whether the sources are mapped or read.
  std::mt19937 g(16);
  std::string oldData(300001, '\0'), other(70000, '\0');
  for (char& c : oldData) c = char(g());
  for (char& c : other) c = char(g());
  std::vector<uint8_t> delta;
  builder::DeltaEncoder enc(&delta, {{"SUB\\OTHER", uint32_t(other.size())}});
  std::string newData;
  // Appends to the stream and to the expected output together, so the two cannot drift apart.
  // Source 0 is F's old content, source 1 is SUB\OTHER.
  auto copy = [&](uint32_t source, uint32_t offset, uint32_t length) {
    enc.copy(source, offset, length);
    newData += (source == 0 ? oldData : other).substr(offset, length);
  };
  // Covers 32758 to 32777, across the first block edge at 32768.
  copy(0, 32768 - 10, 20);
  copy(1, 65536 - 5, 4464);
  copy(0, 300001 - 7, 7);
  copy(0, 0, 1);
  copy(1, 0, 70000);
  // Ends at 135530, so this one copy crosses the edges at 65536, 98304 and 131072.
  copy(0, 65530, 70000);
  std::vector<uint8_t> differences(3000);
  for (size_t k = 0; k < differences.size(); k++) differences[k] = uint8_t(k % 7);
  // Starts two bytes before the edge at 131072. Sums wrap at 256, as the char conversion below
  // does for the expected bytes.
  enc.add(0, 131070, differences.data(), differences.size());
  for (size_t k = 0; k < differences.size(); k++) newData += char(oldData[131070 + k] + differences[k]);
  const uint8_t literal[] = {'n', 'e', 'w'};
  enc.insert(literal, 3);
  newData += "new";
  // Offsets stay below 60000 and lengths below 250, so even the shorter source is never overrun.
  for (uint32_t k = 0; k < 200; k++) copy(k % 2, (k * 7919u) % 60000u, 50 + k);
  enc.finish();

  TempDir scratch;
  std::string update = scratch / "update";
  harness::make_update_ours(update, harness::package_of(0, {harness::delta_entry("F", oldData, newData, delta)}));
  // Indexed by the mapped flag: reads[1] is the mapped run.
  ULONG reads[2] = {};
  for (bool mapped : {true, false}) {
    TempDir dir;
    harness::write_file(dir / "F", oldData);
    mkdir((dir / "SUB").c_str(), 0755);
    harness::write_file(dir / "SUB/OTHER", other);
    platform_reset_calls();
    platform_make_unsupported(SVC_MAP, !mapped);
    EXPECT_EQ(harness::run_in_process(update, dir.path()), 0) << mapped;
    EXPECT_EQ(platform_call_count(SVC_MAP) > 0, true) << mapped;
    // Taken before the reset below, while the counts still belong to this run.
    reads[mapped] = platform_call_count(SVC_READ);
    platform_reset_calls();
    // Comparing to a bool keeps a failure from printing hundreds of kilobytes of binary data.
    EXPECT_EQ(harness::read_file(dir / "F") == newData, true) << mapped;
    EXPECT_EQ(harness::read_file(dir / "SUB/OTHER"), other);
  }
  // Read, the sources cost a read per block they touch; mapped, none: the
  // reads both runs make of the update file itself (its digest covers the
  // engine, whose size depends on the build) are the same.
  EXPECT_GT(reads[false], reads[true] + 20) << reads[false] << " against " << reads[true];
}

}  // namespace
