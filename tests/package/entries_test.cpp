// The package walker over hand-built package streams: every layout fault
// and where the walk stops on it, the order in which it hands the entries
// on, and the PackageHeader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package/entries.h"
#include "package/writer.h"

namespace {

// A package stream in memory; failed() from failAt bytes taken on.
struct MemorySource {
  std::vector<uint8_t> data;
  uint32_t pos = 0;
  uint32_t failAt = UINT32_MAX;
  uint32_t position() const { return pos; }
  uint32_t size() const { return uint32_t(data.size()); }
  void read(void* buffer, uint32_t n) {
    EXPECT_LE(n, size() - pos);
    std::copy_n(data.begin() + pos, n, static_cast<uint8_t*>(buffer));
    pos += n;
  }
  bool failed() const { return pos > failAt; }
  bool skip_to(uint32_t offset) {
    EXPECT_GE(offset, pos);
    EXPECT_LE(offset, size());
    pos = offset;
    return !failed();
  }
};

// Reads what the visitor is told to, and notes the calls.
struct Recorder {
  uint32_t reads = 0;      // data bytes each entry reads
  uint32_t stopAt = UINT32_MAX;
  std::vector<std::string> calls;
  bool data(uint32_t index, EntryRecord& e, MemorySource& s) {
    calls.push_back("data " + std::to_string(index) + " " + e.newName + " at " + std::to_string(s.position()));
    uint8_t b;
    for (uint32_t i = 0; i < reads; i++) s.read(&b, 1);
    e.entryEnd = 0;  // the walk goes on from the entryEnd it read
    return index != stopAt;
  }
  void done(uint32_t index, EntryRecord&) { calls.push_back("done " + std::to_string(index)); }
};

// A package of three entries, the second with 10 bytes of data.
PackageStream three() {
  PackageStream s;
  s.header(package_header_make(3, 0, "T", ""));
  s.entry(entry_record_make(ENT_MKDIR, "", "", "A"));
  s.entry(entry_record_make(ENT_ADD, "", "", "B"), std::vector<uint8_t>(10, 'b'));
  s.entry(entry_record_make(ENT_DELETE, "C", "", ""));
  return s;
}

PackageWalkEnd walk(MemorySource& source, Recorder& r, uint32_t* index, uint16_t count = 3) {
  PackageHeader h;
  EXPECT_EQ(package_header_read(source, &h), PACKAGE_WALK_DONE);
  EntryRecord e;
  return entry_walk(source, count, &e, r, index);
}

TEST(PackageWalk, HandsEachEntryOnThenMovesToItsEnd) {
  MemorySource source{three().bytes};
  Recorder r;
  uint32_t index;
  EXPECT_EQ(walk(source, r, &index), PACKAGE_WALK_DONE);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(source.pos, source.size());
  const std::vector<std::string> expected = {"data 0 A at 502", "done 0", "data 1 B at 907",
                                             "done 1", "data 2  at 1322", "done 2"};
  EXPECT_EQ(r.calls, expected);
  // entryCount 0 reads nothing behind the header.
  MemorySource none{three().bytes};
  EXPECT_EQ(walk(none, r, &index, 0), PACKAGE_WALK_DONE);
  EXPECT_EQ(none.pos, PACKAGE_HEADER_SIZE);
}

TEST(PackageWalk, LayoutFaultsStopTheWalkAtTheirEntry) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    PackageWalkEnd end;
    uint32_t index;
  } cases[] = {
      {"the last record cut", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }, PACKAGE_WALK_PAST_END, 2},
      {"a name without its NUL",
       [](std::vector<uint8_t>& b) { std::fill_n(b.begin() + 502 + 257, NAME_FIELD_SIZE, 'x'); },
       PACKAGE_WALK_NAME_UNTERMINATED, 1},
      {"an entryEnd before the end of its record",
       [](std::vector<uint8_t>& b) { put_le32(b.data() + 97 + 401, 97 + 404); }, PACKAGE_WALK_END_OUTSIDE, 0},
      {"an entryEnd beyond N",
       [](std::vector<uint8_t>& b) { put_le32(b.data() + 97 + 401, uint32_t(b.size() + 1)); },
       PACKAGE_WALK_END_OUTSIDE, 0},
  };
  for (const Case& c : cases) {
    MemorySource source{three().bytes};
    c.damage(source.data);
    Recorder r;
    uint32_t index;
    EXPECT_EQ(walk(source, r, &index), c.end) << c.what;
    EXPECT_EQ(index, c.index) << c.what;
    EXPECT_EQ(r.calls.size(), 2 * c.index) << c.what;  // no entry handed on is the damaged one
  }
}

TEST(PackageWalk, WhatTheVisitorAndTheSourceDoEndsTheWalk) {
  uint32_t index;
  {
    MemorySource source{three().bytes};
    Recorder r;
    r.stopAt = 1;
    EXPECT_EQ(walk(source, r, &index), PACKAGE_WALK_STOPPED);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(r.calls.back(), "data 1 B at 907");
  }
  {
    // The first entry has no data: reading one byte of it passes its end.
    MemorySource source{three().bytes};
    Recorder r;
    r.reads = 1;
    EXPECT_EQ(walk(source, r, &index), PACKAGE_WALK_DATA_OVERRUN);
    EXPECT_EQ(index, 0u);
  }
  {
    // A source that fails while the second record is read, and one that
    // fails while the walk moves to an entry's end.
    for (uint32_t failAt : {600u, 910u}) {
      MemorySource source{three().bytes};
      source.failAt = failAt;
      Recorder r;
      EXPECT_EQ(walk(source, r, &index), PACKAGE_WALK_SOURCE_FAILED) << failAt;
      EXPECT_EQ(index, 1u) << failAt;
    }
  }
}

TEST(PackageWalk, TheHeader) {
  PackageHeader h;
  MemorySource good{three().bytes};
  ASSERT_EQ(package_header_read(good, &h), PACKAGE_WALK_DONE);
  EXPECT_EQ(h.entryCount, 3);
  EXPECT_STREQ(h.title, "T");
  MemorySource untitled{three().bytes};
  std::fill_n(untitled.data.begin() + 5, TITLE_FIELD_SIZE, 'x');
  EXPECT_EQ(package_header_read(untitled, &h), PACKAGE_WALK_TITLE_UNTERMINATED);
  MemorySource shortStream{std::vector<uint8_t>(PACKAGE_HEADER_SIZE - 1)};
  EXPECT_EQ(package_header_read(shortStream, &h), PACKAGE_WALK_PAST_END);
  for (PackageWalkEnd end : {PACKAGE_WALK_DONE, PACKAGE_WALK_PAST_END, PACKAGE_WALK_SOURCE_FAILED, PACKAGE_WALK_STOPPED})
    EXPECT_STRNE(package_walk_text(end), "");
}

}  // namespace
