// FileChecksum and the name check.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "harness.h"
#include "update/update.h"

namespace {

// Checks the checksum functions and the name check against fixed expectations. The checksum is
// tested in layers: known values first, then the block function against a byte by byte fold, then
// a file on disk against the same content in memory. The name test runs one table through
// name_inside_installation.
TEST(Checksum, Examples) {
  struct Case {
    std::string data;
    uint16_t expected;
  } cases[] = {
      {"", 0}, {"\xFF", 255}, {"abc", 0x7466}, {"\xFF\xFF\xFF\xFF", 0x4F9C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checksum_block(0, reinterpret_cast<const uint8_t*>(c.data.data()),
                             uint32_t(c.data.size())),
              c.expected);
    EXPECT_EQ(harness::checksum(c.data), c.expected);
  }
}

TEST(Checksum, BlockFoldEqualsByteFoldAtEveryLengthAndStart) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = uint8_t(rng());
  for (uint32_t len : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 4095u, 4096u, 4097u, 5000u}) {
    // A start other than 0 stands for a checksum carried on from earlier data. With len 0 the loop
    // below folds nothing, so the block function must return start itself.
    for (uint16_t start : {uint16_t(0), uint16_t(1), uint16_t(0xBEEF)}) {
      uint16_t h = start;
      for (uint32_t i = 0; i < len; i++) h = checksum_fold(h, data[i]);
      EXPECT_EQ(checksum_block(start, data.data(), len), h) << len;
    }
  }
}

TEST(Checksum, FileChecksumReadsTheWholeFile) {
  harness::TempDir dir;
  std::string content(10000, 'q');
  // Only the last byte differs, so a read that stopped short would give another checksum.
  content[9999] = 'z';
  harness::write_file(dir / "f", content);
  FileChecksum c = file_checksum((dir.path() + "/f").c_str());
  EXPECT_TRUE(c.readable);
  EXPECT_EQ(c.size, 10000u);
  EXPECT_EQ(c.checksum, harness::checksum(content));
  EXPECT_FALSE(file_checksum((dir.path() + "/missing").c_str()).readable);
}

// A ".." component is refused even where the path would end inside, as in "SUB\..", while "..."
// and "..A" pass as ordinary names. rootAllowed admits the leading backslash of "\BAK\A.OLD", but
// "\..\A" is still refused.
TEST(Names, InsideTheInstallation) {
  struct Case {
    const char* name;
    bool rootAllowed;
    bool inside;
  } cases[] = {
      {"A.TXT", false, true},         {"SUB\\A.TXT", false, true},
      {"..\\A.TXT", false, false},    {"SUB\\..\\..\\A", false, false},
      {"SUB\\..", false, false},      {"..", false, false},
      {"C:\\A.TXT", false, false},    {"c:A.TXT", false, false},
      {"\\ETC\\A", false, false},     {"\\BAK\\A.OLD", true, true},
      {"\\..\\A", true, false},       {"/etc/passwd", false, false},
      {"a/../../b", false, false},    {"...\\A", false, true},
      {"..A\\B", false, true},        {"", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_inside_installation(c.name, c.rootAllowed), c.inside) << c.name;
}

}  // namespace
