// Delta entries end to end: deltas made by the builder's scan (whole and in
// windows) and hand-built command streams, applied by the engine, and
// malformed deltas refused before anything changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "builder/diff/delta.h"
#include "harness.h"
#include "lh5/encoder.h"
#include "package/delta.h"
#include "patches.h"

using harness::RunResult;
using harness::TempDir;

namespace {

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g() & 0xFF);
  return s;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

EntryRecord delta_record(const std::string& oldData, const std::string& newData) {
  EntryRecord e = entry_record_make(ENT_EXTENSION, "F", "", "F");
  e.oldChecksum = harness::checksum(oldData);
  e.newChecksum = harness::checksum(newData);
  e.oldSize = uint32_t(oldData.size());
  e.newSize = uint32_t(newData.size());
  return e;
}

// Applies a delta entry F -> F in a fresh directory (with other files
// beside F) and returns the run.
RunResult apply(TempDir& dir, const std::string& oldData, const std::string& newData,
                const std::vector<uint8_t>& delta,
                const std::vector<std::pair<std::string, std::string>>& others = {}) {
  harness::write_file(dir / "F", oldData);
  for (const auto& [name, content] : others) harness::write_file(dir / name, content);
  return harness::run_package_ours(harness::package_of(0, {{delta_record(oldData, newData), str(delta)}}),
                              dir.path());
}

// Machine code in miniature: records with a 4-byte address that moves by a
// constant, between stretches that stay.
std::string with_addresses(size_t records, uint32_t shift, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s;
  for (size_t k = 0; k < records; k++) {
    s += std::string("\xE8", 1);
    uint32_t address = uint32_t(k * 64 + 0x400000 + shift);
    for (int b = 0; b < 4; b++) s += char(address >> (8 * b));
    for (int b = 0; b < 27; b++) s += char("mov rax, rbx; push rbp;"[(k + b) % 23] ^ (seed & 1));
  }
  return s;
}

TEST(Delta, RoundTripsOfTheScan) {
  std::string a = random_bytes(40000, 1), b = random_bytes(30000, 2), c = random_bytes(20000, 3);
  std::string code = with_addresses(3000, 0, 4);
  // A large file that mostly stays: searched through its covers and the
  // windows near its edits.
  std::string large = random_bytes(9 << 19, 9);
  std::string largeEdited = large.substr(0, 500000) + "an edit" + large.substr(500010, 3000000) +
                            large.substr(40, 3000) + large.substr(3500010);
  struct Case {
    const char* what;
    std::string oldData, newData;
  } cases[] = {
      {"a large file edited in a few places", large, largeEdited},
      {"blocks moved backwards and forwards", a + b + c, c + a + b},
      {"a block repeated", a + b, b + a + b + a},
      {"addresses shifted: differences", code, with_addresses(3000, 0x1240, 4)},
      {"shrinks to empty", a, ""},
      {"grows from empty", "", b},
      {"unrelated", a, b},
      {"one byte changed", a, a.substr(0, 100) + "x" + a.substr(101)},
      {"both empty", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    builder::DeltaStats stats;
    std::vector<uint8_t> delta =
        builder::make_delta(u8(k.oldData), k.oldData.size(), u8(k.newData), k.newData.size(), &stats);
    EXPECT_EQ(stats.produced(), k.newData.size());
    TempDir dir;
    RunResult r = apply(dir, k.oldData, k.newData, delta);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(harness::MESSAGES[22]), std::string::npos) << r.err;
    EXPECT_EQ(harness::read_file(dir / "F"), k.newData);
  }
}

TEST(Delta, DifferencesAndMovedBlocksCostLittle) {
  std::string a = random_bytes(50000, 5), b = random_bytes(50000, 6);
  builder::DeltaStats stats;
  std::string oldData = a + b, newData = b + a;
  std::vector<uint8_t> delta = builder::make_delta(u8(oldData), oldData.size(), u8(newData), newData.size(), &stats);
  EXPECT_LT(delta.size(), 100u);  // two copies, one of them backwards
  EXPECT_EQ(stats.copied, newData.size());

  std::string code = with_addresses(3000, 0, 7), moved = with_addresses(3000, 0x1240, 7);
  delta = builder::make_delta(u8(code), code.size(), u8(moved), moved.size(), &stats);
  EXPECT_EQ(stats.inserted, 0u);
  EXPECT_LT(lh5_compress(delta.data(), delta.size()).size(), moved.size() / 50);
}

TEST(Delta, WindowsOverLargeFiles) {
  // Small windows stand in for the large ones: the old place of each new
  // window is found around the same relative position.
  std::string base = random_bytes(300000, 8);
  std::string oldData = base, newData = base;
  newData.insert(150000, random_bytes(3000, 9));
  newData.erase(40000, 5000);
  for (size_t k = 200000; k < 260000; k += 997) newData[k] = char(newData[k] + 3);
  std::string moved = newData.substr(10000, 20000) + newData;  // a block from the start copied in front
  // Three regions written over in place: the windows between them stand
  // unchanged at the same offsets and are copied without an index.
  std::string inPlace = base;
  for (size_t at : {50000, 150000, 250000}) inPlace.replace(at, 500, random_bytes(500, uint32_t(at)));
  struct Target {
    const std::string* data;
    uint64_t oldWindow;  // below the old size: windows of the old file; above: the old file whole
  } targets[] = {{&newData, 70000}, {&moved, 70000}, {&inPlace, 70000}, {&inPlace, 400000}};
  for (const Target& t : targets) {
    const std::string* target = t.data;
    TempDir dir;
    harness::write_file(dir / "old", oldData);
    harness::write_file(dir / "new", *target);
    builder::DeltaWindows windows;
    windows.newWindow = 40000;
    windows.oldWindow = t.oldWindow;
    std::vector<uint8_t> delta;
    builder::DeltaStats stats;
    std::string error;
    uint64_t last = 0;
    ASSERT_TRUE(builder::make_delta_files(dir / "old", oldData.size(), dir / "new", target->size(), windows,
                                          &delta, &stats, [&](uint64_t done) { last = done; }, &error))
        << error;
    EXPECT_GT(last, 0u);
    EXPECT_LE(last, target->size());
    EXPECT_LT(stats.inserted, 30000u);
    TempDir run;
    RunResult r = apply(run, oldData, *target, delta);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::read_file(run / "F"), *target);
  }
}

TEST(Delta, CopiesFromOtherFiles) {
  std::string oldData = random_bytes(5000, 10), other = random_bytes(7000, 11);
  std::string newData = other.substr(1000, 3000) + oldData.substr(0, 2000) + other.substr(6000);
  std::vector<uint8_t> delta;
  builder::DeltaEncoder enc(&delta, {{"SUB\\OTHER", uint32_t(other.size())}});
  enc.copy(1, 1000, 3000);
  enc.copy(0, 0, 2000);
  enc.copy(1, 6000, 1000);
  enc.finish();
  TempDir dir;
  mkdir((dir / "SUB").c_str(), 0755);
  RunResult r = apply(dir, oldData, newData, delta, {{"SUB/OTHER", other}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::read_file(dir / "F"), newData);
  EXPECT_EQ(harness::read_file(dir / "SUB/OTHER"), other);

  // A source that is not the size the delta was made from is not read: the
  // update fails and the old version stays.
  TempDir changed;
  mkdir((changed / "SUB").c_str(), 0755);
  r = apply(changed, oldData, newData, delta, {{"SUB/OTHER", other + "x"}});
  EXPECT_EQ(r.status, 1) << r.err;  // an entry failed
  EXPECT_NE(r.err.find(harness::MESSAGES[4]), std::string::npos) << r.err;
  EXPECT_EQ(harness::read_file(changed / "F"), oldData);
}

TEST(Delta, ASourceThatAnEarlierEntryWritesIsReadAsThatEntryMadeIt) {
  // OTHER is written by the entry before the delta (an update, then an
  // add), and F copies from the new content, as the builder may ask: the
  // earlier entry must be in place when the delta reads it, whatever waits
  // for the disk.
  std::string oldData = random_bytes(5000, 20), oldOther = random_bytes(7000, 21);
  std::string newOther = random_bytes(7000, 22), added = random_bytes(3000, 23);
  std::string newData = newOther.substr(500, 4000) + added.substr(0, 1000) + oldData.substr(0, 100);
  std::vector<uint8_t> delta;
  builder::DeltaEncoder enc(&delta, {{"OTHER", uint32_t(newOther.size())}, {"ADDED", uint32_t(added.size())}});
  enc.copy(1, 500, 4000);
  enc.copy(2, 0, 1000);
  enc.copy(0, 0, 100);
  enc.finish();
  TempDir dir;
  harness::write_file(dir / "F", oldData);
  harness::write_file(dir / "OTHER", oldOther);
  RunResult r = harness::run_package_ours(
      harness::package_of(0, {harness::update_entry("OTHER", "", "OTHER", oldOther, newOther),
                              harness::add_entry("ADDED", added),
                              {delta_record(oldData, newData), str(delta)}}),
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::read_file(dir / "F"), newData);
  EXPECT_EQ(harness::read_file(dir / "OTHER"), newOther);
}

// --- Malformed deltas -------------------------------------------------------------

void put_varint(std::string* s, uint64_t v) {
  while (v >= 0x80) {
    *s += char(v | 0x80);
    v >>= 7;
  }
  *s += char(v);
}
void put_u32(std::string* s, uint32_t v) {
  for (int k = 0; k < 4; k++) *s += char(v >> (8 * k));
}
std::string head(uint64_t length, uint8_t op) {
  std::string s;
  put_varint(&s, length << 3 | op);
  return s;
}
std::string zig(int64_t d) {
  std::string s;
  put_varint(&s, d >= 0 ? uint64_t(d) << 1 : (uint64_t(-d - 1) << 1) | 1);
  return s;
}
std::string segment(const std::string& control, const std::string& diff = "", const std::string& literal = "",
                    uint32_t diffFlags = 0) {
  std::string s;
  put_u32(&s, uint32_t(control.size()));
  put_u32(&s, uint32_t(diff.size()) | diffFlags);
  put_u32(&s, uint32_t(literal.size()));
  return s + control + diff + literal;
}
// A segment whose differences are run-coded.
std::string runs(const std::string& control, const std::string& diff, const std::string& literal = "") {
  return segment(control, diff, literal, DELTA_DIFF_RUNS);
}
const std::string END = std::string(12, '\0');
std::string delta_data(const std::string& sources, const std::string& segments, uint8_t kind = EXT_DELTA) {
  std::string d("PRVX\x01", 5);
  d += char(kind);
  return d + sources + segments;
}

// The record of a delta that makes the new file N from other files.
EntryRecord new_file_record(const std::string& newData) {
  EntryRecord e = entry_record_make(ENT_EXTENSION, "", "", "N");
  e.newChecksum = harness::checksum(newData);
  e.newSize = uint32_t(newData.size());
  return e;
}

TEST(Delta, MalformedDeltasAreRefusedBeforeAnythingChanges) {
  const std::string oldData = "0123456789", newData = "3456789012";
  // Both kinds read the same ten bytes as source 0: an update's is its
  // target, a new file's is named in the table (A).
  const std::string one = std::string("\x01", 1), named = std::string("\x01\x01" "A\x0A\0\0\0", 7);
  // The well-formed delta these break: COPY 7 at 3, COPY 3 at 0 (backwards).
  const std::string good = segment(head(7, DELTA_COPY) + zig(3) + head(3, DELTA_COPY) + zig(-10)) + END;
  // The same bytes by run-coded ADDs: 3 added to "0123456", -7 to "789"
  // (items of no zeros); and an ADD of "012" whose differences are zero,
  // which needs no item.
  std::string items;
  for (int k = 0; k < 10; k++) items += std::string(1, '\0') + char(k < 7 ? 3 : -7);
  const std::string goodRuns[] = {
      runs(head(10, DELTA_ADD) + zig(0), items) + END,
      runs(head(7, DELTA_COPY) + zig(3) + head(3, DELTA_ADD) + zig(-10), "") + END,
      // "3456789" as an ADD of zeros and "012" likewise, the run of the
      // second ADD's 3 in front of its item: differences 0 x 9, then 0.
      runs(head(7, DELTA_ADD) + zig(3) + head(3, DELTA_ADD) + zig(-10), std::string("\x09\x00", 2)) + END,
  };
  struct Case {
    const char* what;
    std::string segments;  // behind the source table
  } commands[] = {
      {"copy past the end of the old file", segment(head(7, DELTA_COPY) + zig(4)) + END},
      {"displacement before the start", segment(head(3, DELTA_COPY) + zig(-1)) + END},
      {"more output than newSize", segment(head(11, DELTA_INSERT), "", std::string(11, 'x')) + END},
      {"less output than newSize", segment(head(7, DELTA_COPY) + zig(3)) + END},
      {"length 0", segment(head(0, DELTA_COPY) + zig(0)) + END},
      {"the fourth kind", segment(head(10, 3) + zig(0)) + END},
      {"insert beyond its literals", segment(head(10, DELTA_INSERT), "", "short") + END},
      {"add beyond its differences", segment(head(10, DELTA_ADD) + zig(0), "ab") + END},
      {"literals left over", segment(head(10, DELTA_COPY) + zig(0), "", "z") + END},
      {"switch to a source not in the table",
       segment(head(10, DELTA_COPY | DELTA_SWITCH_SOURCE) + std::string("\x01\x00", 2)) + END},
      {"insert that switches source", segment(head(10, DELTA_INSERT | DELTA_SWITCH_SOURCE), "", "3456789012") + END},
      {"varint of six bytes", segment(std::string("\x80\x80\x80\x80\x80\x01", 6)) + END},
      {"varint cut by the segment end", segment(std::string("\x80", 1)) + END},
      {"segment larger than the limit", segment(head(10, DELTA_INSERT), "", std::string(DELTA_SEGMENT_MAX, 'x')) + END},
      {"segment with no control part", segment("", "", "3456789012") + END},
      {"no terminator", segment(head(7, DELTA_COPY) + zig(3) + head(3, DELTA_COPY) + zig(-10))},
      {"bytes behind the terminator", good + "x"},
      {"run-coded: an item without its byte", runs(head(10, DELTA_ADD) + zig(0), items.substr(0, 19)) + END},
      {"run-coded: a long run's varint cut", runs(head(10, DELTA_ADD) + zig(0), "\xff\x80") + END},
      {"run-coded: items left over", runs(head(9, DELTA_ADD) + zig(0) + head(1, DELTA_COPY) + zig(0), items) + END},
      {"run-coded: no control part", runs("", items) + END},
  };
  const std::string outside = std::string("\x06..\\ETC") + std::string("\x0A\0\0\0", 4);
  const std::string nul = std::string("\x02" "A\0", 3) + std::string("\x0A\0\0\0", 4);
  struct Table {
    const char* what;
    std::string data;
  } tables[] = {
      {"no sources", delta_data(std::string("\x00", 1), END)},
      {"seventeen sources", delta_data(std::string("\x11", 1), END)},
      {"a source outside the installation", delta_data(std::string("\x02") + outside, END)},
      {"a source name with a NUL", delta_data(std::string("\x02") + nul, END)},
      {"a source table cut short", delta_data(std::string("\x02\x05" "AB", 4), "")},
      {"new file: no sources", delta_data(std::string("\x00", 1), END, EXT_DELTA_ADD)},
      {"new file: its first source outside the installation", delta_data(std::string("\x01") + outside, good, EXT_DELTA_ADD)},
      {"new file: its first source's name with a NUL", delta_data(std::string("\x01") + nul, good, EXT_DELTA_ADD)},
      {"new file: a table that names one source less than it counts", delta_data(std::string("\x02") + named.substr(1), good, EXT_DELTA_ADD)},
  };
  // Runs one entry over F (the update's target) or A (the new file's
  // source): 255 and nothing changed, or, when well formed, the new bytes.
  // The builder's listing reads the data as the engine does.
  auto run = [&](const std::string& data, bool newFile, bool wellFormed) {
    builder::DeltaListing listing;
    std::string problem = builder::delta_read(u8(data), data.size(), uint32_t(oldData.size()),
                                              uint32_t(newData.size()), false, &listing);
    EXPECT_EQ(problem.empty(), wellFormed) << problem;
    TempDir dir;
    RunResult r;
    if (newFile) {
      harness::write_file(dir / "A", oldData);
      r = harness::run_package_ours(harness::package_of(0, {{new_file_record(newData), data}}), dir.path());
    } else {
      r = apply(dir, oldData, newData, harness::bytes(data));
    }
    const std::string written = newFile ? dir / "N" : dir / "F";
    if (wellFormed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(harness::read_file(written), newData);
      return;
    }
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(harness::MESSAGES[33]), std::string::npos) << r.err;
    EXPECT_EQ(harness::read_file(dir / (newFile ? "A" : "F")), oldData);
    if (newFile) {
      EXPECT_FALSE(harness::exists(written));
    }
  };
  for (bool newFile : {false, true}) {
    SCOPED_TRACE(newFile ? "a new file's delta" : "an update's delta");
    const std::string& table = newFile ? named : one;
    const uint8_t kind = newFile ? EXT_DELTA_ADD : EXT_DELTA;
    run(delta_data(table, good, kind), newFile, true);
    for (const std::string& g : goodRuns) run(delta_data(table, g, kind), newFile, true);
    for (const Case& c : commands) {
      SCOPED_TRACE(c.what);
      run(delta_data(table, c.segments, kind), newFile, false);
    }
  }
  for (const Table& t : tables) {
    SCOPED_TRACE(t.what);
    run(t.data, uint8_t(t.data[5]) == EXT_DELTA_ADD, false);
  }
}

// A delta update's old and backup names must stay inside the installation,
// as an update's: refused in the verify pass and in the apply pass.
// A delta over files of 4 GiB and more, encoded and read back without the
// files: a copy longer than a command's 32-bit length goes in two, and a
// jump of more than 16 GiB takes a varint of more than 5 bytes, which only
// a delta that an EXT_SIZES sizes may hold.
TEST(Delta, WideDeltasReachBeyondFourGiB) {
  const uint64_t GiB = uint64_t(1) << 30;
  const uint64_t oldSize = 20 * GiB, newSize = 6 * GiB + 4;
  std::vector<uint8_t> delta;
  builder::DeltaEncoder enc(&delta);
  enc.set_wide();
  enc.copy(0, 18 * GiB, GiB);  // 18 GiB ahead of the cursor
  enc.copy(0, 0, 5 * GiB);     // 19 GiB back; 5 GiB in two commands
  enc.insert(u8("new!"), 4);
  enc.finish();
  EXPECT_EQ(enc.stats().copied, 6 * GiB);
  builder::DeltaListing listing;
  EXPECT_EQ(builder::delta_read(delta.data(), delta.size(), oldSize, newSize, true, &listing), "");
  EXPECT_EQ(listing.stats.copied, 6 * GiB);
  EXPECT_EQ(listing.stats.commands, 4u);
  EXPECT_NE(builder::delta_read(delta.data(), delta.size(), oldSize, newSize, false, &listing), "");
  // The output must still come to newSize exactly, and stay within the old.
  EXPECT_NE(builder::delta_read(delta.data(), delta.size(), oldSize, newSize + 1, true, &listing), "");
  EXPECT_NE(builder::delta_read(delta.data(), delta.size(), 19 * GiB - 1, newSize, true, &listing), "");
}

TEST(Delta, NamesOutsideTheInstallationAreRefused) {
  const std::string oldData = "0123456789", newData = "3456789012";
  std::vector<uint8_t> delta = builder::make_delta(u8(oldData), oldData.size(), u8(newData), newData.size());
  for (uint16_t flags : {uint16_t(0), uint16_t(PKG_VERIFY_FIRST)}) {
    for (const auto& [oldName, backupName] : {std::pair<const char*, const char*>{"..\\F", ""}, {"F", "..\\B"}}) {
      SCOPED_TRACE(std::string(oldName) + " " + backupName + (flags ? ", verified first" : ""));
      TempDir dir;
      harness::write_file(dir / "F", oldData);
      EntryRecord e = entry_record_make(ENT_EXTENSION, oldName, backupName, "F");
      e.oldChecksum = harness::checksum(oldData);
      e.newChecksum = harness::checksum(newData);
      e.oldSize = uint32_t(oldData.size());
      e.newSize = uint32_t(newData.size());
      RunResult r = harness::run_package_ours(harness::package_of(flags, {{e, str(delta)}}), dir.path());
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(harness::MESSAGES[5]), std::string::npos) << r.err;
      EXPECT_EQ(harness::read_file(dir / "F"), oldData);
    }
  }
}

// Our builder writes no ENT_EXTENSION entry without the digest block, so a
// package without one that holds such an entry is damaged (the block's bytes
// read as part of the image, say): it stops with message 33 and changes
// nothing, whatever the entry's data, a well-formed delta among them; it
// would otherwise apply without its deltas, links, modes and times. With
// the block, the delta applies and data of no kind we know is refused.
TEST(Delta, ExtensionEntriesStopAPackageWithoutTheDigestBlock) {
  const std::string oldData = "0123456789", newData = "3456789012";
  const std::string good = str(builder::make_delta(u8(oldData), oldData.size(), u8(newData), newData.size()));
  const struct {
    const char* what;
    std::string data;
    bool valid;  // in a package with the block
  } cases[] = {
      {"a well-formed delta", good, true},
      {"a kind we do not know", std::string("PRVX\x01\x07whatever", 14), false},
      {"data shorter than the extension header", "PRV", false},
      {"another magic", "XXXX" + good.substr(4), false},
  };
  for (const auto& c : cases) {
    for (bool ours : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (ours ? ", with the digest block" : ", without the digest block"));
      TempDir dir;
      harness::write_file(dir / "F", oldData);
      auto package = harness::package_of(0, {{delta_record(oldData, newData), c.data}});
      RunResult r = ours ? harness::run_package_ours(package, dir.path()) : harness::run_package(package, dir.path());
      if (ours && c.valid) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(harness::read_file(dir / "F"), newData);
        continue;
      }
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find(harness::MESSAGES[33]), std::string::npos) << r.err;
      EXPECT_EQ(harness::read_file(dir / "F"), oldData);
    }
  }
}

}  // namespace
