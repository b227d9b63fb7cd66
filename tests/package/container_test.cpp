// Locating the package of a self-applying file: every container fault, the
// reads the locator makes, and the StreamHeader's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package/container.h"

namespace {

// A file of image bytes, a StreamHeader (t, n), compressed bytes and a
// trailer.
std::vector<uint8_t> container(size_t image, uint32_t t, uint32_t n, size_t compressed, uint32_t trailer) {
  std::vector<uint8_t> f(image, 0x7F);
  f.resize(image + STREAM_HEADER_SIZE);
  stream_header_format({t, n}, f.data() + image);
  f.resize(f.size() + compressed, 0x55);
  f.resize(f.size() + PACKAGE_TRAILER_SIZE);
  // The file must have its full size before this, as the trailer's place is counted back from the
  // end. The value is stored as given, even when it differs from compressed, so a case can build a
  // damaged file.
  put_le32(f.data() + f.size() - PACKAGE_TRAILER_SIZE, trailer);
  return f;
}

TEST(Container, LocatesThePackageOrSaysWhyNot) {
  // The rows sit on the edges of the accepted layout. With a trailer of 41, the 52-byte file would
  // need its header at 52 - 4 - 41 - 8 = -1; 11 bytes are one short of a header and a trailer; an
  // N of 97 is accepted and 96 is not.
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    PackageFault fault;
    uint64_t start;  // when found
  } cases[] = {
      {"an engine and a package", container(1000, 40, 500, 40, 40), PACKAGE_FOUND, 1000},
      {"nothing in front of the header", container(0, 40, 97, 40, 40), PACKAGE_FOUND, 0},
      {"an empty compressed part", container(10, 0, 97, 0, 0), PACKAGE_FOUND, 10},
      {"11 bytes", std::vector<uint8_t>(11, 0), PACKAGE_NO_TRAILER, 0},
      {"no file at all", {}, PACKAGE_NO_TRAILER, 0},
      {"a trailer one byte too large", container(0, 40, 500, 40, 41), PACKAGE_TRAILER_OUTSIDE, 0},
      {"a trailer of 2^32 - 1", container(100, 40, 500, 40, 0xFFFFFFFF), PACKAGE_TRAILER_OUTSIDE, 0},
      {"a header that disagrees", container(100, 39, 500, 40, 40), PACKAGE_HEADER_DISAGREES, 0},
      {"N of 96", container(100, 40, 96, 40, 40), PACKAGE_STREAM_SHORT, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    // Notes each offset and count for the checks below, and tests that no request reaches past the
    // end of the file.
    auto readAt = [&](uint64_t offset, uint8_t* buffer, uint32_t count) {
      reads.push_back({offset, count});
      EXPECT_LE(offset + count, c.file.size()) << c.what;
      std::copy_n(c.file.begin() + ptrdiff_t(offset), count, buffer);
      return true;
    };
    PackageLocation where;
    EXPECT_EQ(package_locate(c.file.size(), readAt, &where), c.fault) << c.what;
    EXPECT_STRNE(package_fault_text(c.fault), "") << c.what;
    if (c.fault == PACKAGE_NO_TRAILER) {
      EXPECT_TRUE(reads.empty()) << c.what;
    }
    if (c.fault != PACKAGE_FOUND) continue;
    EXPECT_EQ(where.start, c.start) << c.what;
    EXPECT_EQ(where.header.compressedSize, where.trailer) << c.what;
    // The trailer, then the header: two reads, nothing else.
    ASSERT_EQ(reads.size(), 2u) << c.what;
    // The trailer has to be read first, as its value leads back to the header: in the first row,
    // 1052 - 4 - 40 - 8 = 1000.
    EXPECT_EQ(reads[0], std::make_pair(uint64_t(c.file.size() - 4), 4u)) << c.what;
    EXPECT_EQ(reads[1], std::make_pair(c.start, 8u)) << c.what;
  }
}

TEST(Container, ReadsThatFailAreFaults) {
  std::vector<uint8_t> file = container(100, 40, 500, 40, 40);
  for (int failing = 0; failing < 2; failing++) {
    int call = 0;
    auto readAt = [&](uint64_t offset, uint8_t* buffer, uint32_t count) {
      std::copy_n(file.begin() + ptrdiff_t(offset), count, buffer);
      // The comparison uses call before its increment, so failing = 0 refuses the first read, the
      // trailer, and 1 the second, the header. The bytes are copied even then, so only the
      // returned false tells the locator of the failure.
      return call++ != failing;
    };
    PackageLocation where;
    EXPECT_EQ(package_locate(file.size(), readAt, &where),
              failing == 0 ? PACKAGE_TRAILER_UNREADABLE : PACKAGE_HEADER_UNREADABLE);
  }
}

TEST(Container, StreamHeaderIsTwoLittleEndianSizes) {
  uint8_t b[STREAM_HEADER_SIZE];
  // Eight different nonzero bytes expose a swap within a field or between the two.
  stream_header_format({0x04030201, 0x08070605}, b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), sizeof b), "\x01\x02\x03\x04\x05\x06\x07\x08");
  StreamHeader h = stream_header_parse(b);
  EXPECT_EQ(h.compressedSize, 0x04030201u);
  EXPECT_EQ(h.decompressedSize, 0x08070605u);
}

}  // namespace
