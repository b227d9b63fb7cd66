// The forms beyond 32 bits: the EXT_SIZES entry and whether a record agrees
// with it, the EXT_LARGE_ADD head, the position an entryEnd field names in a
// stream over 4 GiB, the continuation header of a continued stream, and the
// walk over records that lie across and beyond 4 GiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package/container.h"
#include "package/entries.h"
#include "package/large.h"
#include "package/writer.h"

namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;

std::vector<uint8_t> sizes_data(const LargeSizes& s) {
  std::vector<uint8_t> d(EXT_SIZES_SIZE);
  large_sizes_format(s, d.data());
  return d;
}

TEST(LargeSizes, RoundTripsAndRefusesWhatBreaksARule) {
  const LargeSizes s{6 * GiB + 1, (uint64_t(1) << 40) + 7, 5 * GiB};
  std::vector<uint8_t> d = sizes_data(s);
  // The bytes: the head, then three little-endian 64-bit fields.
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "PRVX");
  EXPECT_EQ(d[4], 1);
  EXPECT_EQ(d[5], 14);
  EXPECT_EQ(get_le64(d.data() + 6), 6 * GiB + 1);
  EXPECT_EQ(d[6 + 8 + 5], 1);  // bit 40 of the new size
  LargeSizes back;
  ASSERT_TRUE(large_sizes_parse(d.data(), uint32_t(d.size()), &back));
  EXPECT_EQ(back.oldSize, s.oldSize);
  EXPECT_EQ(back.newSize, s.newSize);
  EXPECT_EQ(back.dataSize, s.dataSize);
  // The largest sizes a signed file offset holds are taken.
  const LargeSizes largest{LARGE_SIZE_MAX, LARGE_SIZE_MAX, LARGE_SIZE_MAX};
  std::vector<uint8_t> top = sizes_data(largest);
  EXPECT_TRUE(large_sizes_parse(top.data(), EXT_SIZES_SIZE, &back));

  struct Case {
    const char* what;
    uint32_t at;  // byte changed
    uint8_t value;
  } bad[] = {
      {"another magic", 0, 'Q'},        {"another version", 4, 2},
      {"another kind", 5, EXT_FILE_INFO}, {"an old size of 2^63", 13, 0x80},
      {"a new size of 2^63", 21, 0x80}, {"a data size of 2^63", 29, 0x80},
  };
  for (const Case& c : bad) {
    std::vector<uint8_t> e = d;
    e[c.at] = c.value;
    EXPECT_FALSE(large_sizes_parse(e.data(), uint32_t(e.size()), &back)) << c.what;
  }
  // Every other length, shorter or longer, is malformed.
  d.push_back(0);
  for (uint32_t n = 0; n <= d.size(); n++) {
    if (n == EXT_SIZES_SIZE) continue;
    EXPECT_FALSE(large_sizes_parse(d.data(), n, &back)) << n << " bytes";
  }
}

TEST(LargeSizes, TheSizedRecordHoldsTheLowBitsOfEach) {
  const uint64_t recordEnd = 3 * GiB;  // where the sized entry's record ends
  auto record = [](uint64_t oldSize, uint64_t newSize, uint64_t end) {
    EntryRecord e = entry_record_make(ENT_EXTENSION, "", "", "BIG.IMG");
    e.oldSize = uint32_t(oldSize);
    e.newSize = uint32_t(newSize);
    e.entryEnd = uint32_t(end);
    return e;
  };
  const LargeSizes delta{6 * GiB, 6 * GiB + 5, 40000};
  const LargeSizes add{0, 5 * GiB, EXT_HEADER_SIZE + 5 * GiB};
  struct Case {
    const char* what;
    LargeSizes sizes;
    uint8_t kind;
    EntryRecord e;
    uint64_t recordEnd;
    bool fits;
  } cases[] = {
      {"a delta update", delta, EXT_DELTA, record(6 * GiB, 6 * GiB + 5, recordEnd + 40000), recordEnd, true},
      {"its old size's low bits wrong", delta, EXT_DELTA, record(6 * GiB + 1, 6 * GiB + 5, recordEnd + 40000),
       recordEnd, false},
      {"its new size's low bits wrong", delta, EXT_DELTA, record(6 * GiB, 6 * GiB + 4, recordEnd + 40000),
       recordEnd, false},
      {"its entryEnd not the data's end", delta, EXT_DELTA, record(6 * GiB, 6 * GiB + 5, recordEnd + 39999),
       recordEnd, false},
      {"an added file", add, EXT_LARGE_ADD, record(0, 5 * GiB, recordEnd + add.dataSize), recordEnd, true},
      {"an added file with one byte of data more", {0, 5 * GiB, add.dataSize + 1}, EXT_LARGE_ADD,
       record(0, 5 * GiB, recordEnd + add.dataSize + 1), recordEnd, false},
      {"an added file with an old size", {GiB, 5 * GiB, add.dataSize}, EXT_LARGE_ADD,
       record(GiB, 5 * GiB, recordEnd + add.dataSize), recordEnd, false},
      {"a new file made by a delta", {0, 5 * GiB, 100}, EXT_DELTA_ADD, record(0, 5 * GiB, recordEnd + 100), recordEnd,
       true},
      {"a data end past 2^63 - 1", {0, 1, LARGE_SIZE_MAX - 10}, EXT_DELTA_ADD, record(0, 1, 0), 11, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(large_sizes_fit(c.sizes, c.kind, c.e, c.recordEnd), c.fits) << c.what;
  }
  // Only extension entries are sized, which a base reader skips whole.
  for (uint8_t kind : {EXT_DELTA, EXT_DELTA_ADD, EXT_LARGE_ADD}) EXPECT_TRUE(large_sizes_may_size(kind));
  for (uint8_t kind : {EXT_FILE_INFO, EXT_SYMLINK, EXT_STAMPS, EXT_SIZES}) EXPECT_FALSE(large_sizes_may_size(kind));
}

TEST(LargeAdd, HasTheExtensionHead) {
  uint8_t head[EXT_HEADER_SIZE];
  large_add_head_format(head);
  EXPECT_TRUE(large_add_head(head));
  for (uint32_t i = 0; i < EXT_HEADER_SIZE; i++) {
    uint8_t other[EXT_HEADER_SIZE];
    std::copy_n(head, EXT_HEADER_SIZE, other);
    other[i] ^= 1;
    EXPECT_FALSE(large_add_head(other)) << "byte " << i;
  }
}

TEST(LargeWalk, AnEntryEndFieldNamesTheFirstPositionWithItsLowBits) {
  const uint64_t four = uint64_t(1) << 32;
  struct Case {
    uint32_t field;
    uint64_t recordEnd;
    uint64_t position;
  } cases[] = {
      {1000, 502, 1000},                       // below 4 GiB: the field itself
      {502, 502, 502},                         // no data
      {501, 502, four + 501},                  // behind the record: beyond a stream below 4 GiB
      {0xFFFFFFFF, 0xFFFFFE00, 0xFFFFFFFF},     // the last position below 4 GiB
      {10, 0xFFFFFF00, four + 10},             // data across 4 GiB
      {0, 0xFFFFFF00, four},                   // ending at 4 GiB exactly
      {uint32_t(5 * GiB + 5000), 5 * GiB + 100, 5 * GiB + 5000},  // within the same 4 GiB
      {5000, 5 * GiB + 100, 8 * GiB + 5000},                      // a field below: the next 4 GiB
      {uint32_t(5 * GiB + 50), 5 * GiB + 100, 5 * GiB + 50 + four},
      {uint32_t(9 * GiB), 8 * GiB + 1, 9 * GiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_end_position(c.field, c.recordEnd), c.position) << c.field << " behind " << c.recordEnd;
  }
}

TEST(StreamContinuation, RoundTripsAndFitsTheGapExactly) {
  const StreamContinuation c{5 * GiB + 3, 6 * GiB};
  uint8_t b[STREAM_CONTINUATION_SIZE];
  stream_continuation_format(c, b);
  EXPECT_EQ(std::string(b, b + 8), "PRVNCONT");
  StreamContinuation back;
  ASSERT_TRUE(stream_continuation_parse(b, &back));
  EXPECT_EQ(back.compressedSize, c.compressedSize);
  EXPECT_EQ(back.decompressedSize, c.decompressedSize);
  uint8_t other[STREAM_CONTINUATION_SIZE];
  std::copy_n(b, sizeof b, other);
  other[7] = 'X';
  EXPECT_FALSE(stream_continuation_parse(other, &back)) << "another magic";
  // Positions from 97 on must stay within a signed 64-bit offset.
  stream_continuation_format({LARGE_SIZE_MAX - PACKAGE_HEADER_SIZE + 1, 1}, other);
  EXPECT_FALSE(stream_continuation_parse(other, &back));
  stream_continuation_format({1, LARGE_SIZE_MAX - PACKAGE_HEADER_SIZE + 1}, other);
  EXPECT_FALSE(stream_continuation_parse(other, &back));

  const uint64_t gap = DIGEST_BLOCK_SIZE + STREAM_CONTINUATION_SIZE + c.compressedSize;
  const StreamHeader header{40, PACKAGE_HEADER_SIZE};
  struct Case {
    const char* what;
    StreamContinuation c;
    uint64_t gap;
    StreamHeader header;
    bool fits;
  } cases[] = {
      {"the gap filled exactly", c, gap, header, true},
      {"a byte more in the gap", c, gap + 1, header, false},
      {"a byte less in the gap", c, gap - 1, header, false},
      {"a gap of the block alone", c, DIGEST_BLOCK_SIZE, header, false},
      {"a stream behind the StreamHeader of more than the PackageHeader", c, gap, {40, 98}, false},
      {"a continuation shorter than a record", {c.compressedSize, ENTRY_RECORD_SIZE - 1}, gap, header, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(stream_continuation_fits(k.c, k.gap, k.header, DIGEST_BLOCK_SIZE), k.fits) << k.what;
  }
}

// A package stream whose bytes stand at positions from base on, with a
// hole of holeSize bytes at holeAt that is never read (an entry's data the
// walk skips): records across and beyond 4 GiB without 4 GiB of memory.
struct FarSource {
  std::vector<uint8_t> data;
  uint64_t base;
  uint64_t pos;
  uint64_t holeAt = UINT64_MAX;
  uint64_t holeSize = 0;
  uint64_t position() const { return pos; }
  uint64_t size() const { return base + data.size() + holeSize; }
  void read(void* buffer, uint32_t n) {
    ASSERT_LE(n, size() - pos);
    ASSERT_TRUE(pos + n <= holeAt || pos >= holeAt + holeSize) << "a read in the hole";
    const uint64_t at = pos - base - (pos >= holeAt ? holeSize : 0);
    std::copy_n(data.begin() + ptrdiff_t(at), n, static_cast<uint8_t*>(buffer));
    pos += n;
  }
  bool failed() const { return false; }
  bool skip_to(uint64_t offset) {
    EXPECT_GE(offset, pos);
    pos = offset;
    return true;
  }
  // Leaves a hole of size bytes here: the bytes appended next stand behind it.
  void hole(uint64_t size) {
    holeAt = base + data.size();
    holeSize = size;
  }
};

// Appends a record named name with size bytes of data; entryEnd holds the
// low 32 bits of the end, or field when given.
void far_entry(FarSource& s, const char* name, uint32_t size, const uint32_t* field = nullptr) {
  EntryRecord e = entry_record_make(ENT_EXTENSION, "", "", name);
  const uint64_t end = s.size() + ENTRY_RECORD_SIZE + size;
  e.entryEnd = field ? *field : uint32_t(end);
  uint8_t b[ENTRY_RECORD_SIZE];
  entry_record_format(e, b);
  s.data.insert(s.data.end(), b, b + ENTRY_RECORD_SIZE);
  s.data.resize(s.data.size() + size, uint8_t(name[0]));
}

// Notes where each entry's data starts; with sized set, says that the entry
// named "S" ends at its record's end plus sizedData (as a visitor that read
// an EXT_SIZES in front does).
struct FarRecorder {
  std::vector<std::string> calls;
  uint64_t sizedData = 0;
  bool data(uint32_t, EntryRecord& e, FarSource& s) {
    calls.push_back(std::string(e.newName) + " at " + std::to_string(s.position()));
    return true;
  }
  void done(uint32_t, EntryRecord&) {}
};
struct SizingRecorder : FarRecorder {
  uint64_t entry_end(const EntryRecord& e, uint64_t recordEnd) {
    if (std::string(e.newName) != "S") return entry_end_position(e.entryEnd, recordEnd);
    const LargeSizes sizes{0, 0, sizedData};
    EntryRecord sized = e;
    sized.oldSize = sized.newSize = 0;
    return large_sizes_fit(sizes, EXT_DELTA_ADD, sized, recordEnd) ? recordEnd + sizedData : UINT64_MAX;
  }
};

TEST(LargeWalk, WalksRecordsAcrossAndBeyondFourGiB) {
  const uint64_t four = uint64_t(1) << 32;
  FarSource s{{}, four - 1000, four - 1000};
  far_entry(s, "A", 100);   // below 4 GiB
  far_entry(s, "B", 2000);  // its data across 4 GiB: entryEnd's field is small
  far_entry(s, "C", 0);     // wholly beyond
  FarRecorder r;
  EntryRecord e;
  uint32_t index;
  ASSERT_EQ(entry_walk(s, 3, &e, r, &index), PACKAGE_WALK_DONE);
  const std::vector<std::string> expected = {
      "A at " + std::to_string(four - 1000 + 405),
      "B at " + std::to_string(four - 1000 + 505 + 405),
      "C at " + std::to_string(four - 1000 + 505 + 2405 + 405),
  };
  EXPECT_EQ(r.calls, expected);
  EXPECT_EQ(s.pos, s.size());

  // A field that names a position behind the stream's end: outside.
  FarSource cut{{}, 5 * GiB, 5 * GiB};
  const uint32_t behind = uint32_t(5 * GiB + 10);  // below the record's end: the next 4 GiB
  far_entry(cut, "A", 100, &behind);
  FarRecorder none;
  EXPECT_EQ(entry_walk(cut, 1, &e, none, &index), PACKAGE_WALK_END_OUTSIDE);
  EXPECT_TRUE(none.calls.empty());
}

TEST(LargeWalk, AVisitorThatKnowsTheDataSizeSaysWhereTheEntryEnds) {
  // An entry of 4 GiB + 100 bytes of data cannot be walked over by its
  // field alone; the data is a hole the walk skips, a record behind it.
  const uint64_t data = (uint64_t(1) << 32) + 100;
  auto source = [&] {
    FarSource s{{}, 3 * GiB, 3 * GiB};
    far_entry(s, "S", 0, nullptr);
    s.data.resize(ENTRY_RECORD_SIZE);
    EntryRecord sized;
    entry_record_parse(s.data.data(), &sized);
    sized.entryEnd = uint32_t(3 * GiB + ENTRY_RECORD_SIZE + data);
    entry_record_format(sized, s.data.data());
    s.hole(data);
    far_entry(s, "T", 7);
    return s;
  };
  FarSource s = source();
  SizingRecorder r;
  r.sizedData = data;
  EntryRecord e;
  uint32_t index;
  ASSERT_EQ(entry_walk(s, 2, &e, r, &index), PACKAGE_WALK_DONE);
  const std::vector<std::string> expected = {
      "S at " + std::to_string(3 * GiB + ENTRY_RECORD_SIZE),
      "T at " + std::to_string(3 * GiB + ENTRY_RECORD_SIZE + data + ENTRY_RECORD_SIZE),
  };
  EXPECT_EQ(r.calls, expected);
  EXPECT_EQ(s.pos, s.size());

  // A data size whose low bits disagree with the record's field: outside.
  FarSource wrong = source();
  SizingRecorder w;
  w.sizedData = data + 1;
  EXPECT_EQ(entry_walk(wrong, 2, &e, w, &index), PACKAGE_WALK_END_OUTSIDE);
  EXPECT_TRUE(w.calls.empty());
}

}  // namespace
