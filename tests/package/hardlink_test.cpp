// The EXT_HARDLINK data and the EXT_SPARSE flag: what the formatter makes
// parses back whole, and every malformed form is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/extension.h"

namespace {

// Builds extension data with the formatter, then checks what the parser accepts. One helper fills
// an EXT_HARDLINK record and returns exactly the bytes written, and another hands them to the
// parser with their length. The first test compares parsed fields with those put in, the second
// damages one good record in many ways, and the third tries EXT_SPARSE on several kinds.
std::vector<uint8_t> hardlink_data(const std::string& first, uint16_t flags = 0, uint64_t size = 12345) {
  ExtensionData x{};
  x.kind = EXT_HARDLINK;
  x.flags = flags;
  x.linkSize = size;
  x.linkNames = 2;
  // The two patterns differ at every index, so swapped digests would show: byte 31 is 218 in the
  // new digest and 31 in the old.
  for (uint32_t i = 0; i < SHA256_DIGEST_SIZE; i++) x.newDigest[i] = uint8_t(i * 7 + 1), x.oldDigest[i] = uint8_t(i);
  x.targetLength = uint16_t(first.size());
  memcpy(x.target, first.data(), first.size());
  std::vector<uint8_t> d(EXT_DATA_MAX);
  d.resize(extension_format(x, d.data()));
  return d;
}

bool parses(const std::vector<uint8_t>& d, ExtensionData* x) { return extension_parse(d.data(), uint32_t(d.size()), x); }

TEST(HardLinkData, FormatsParseBackWhole) {
  const std::string longest(EXT_LINK_TARGET_MAX, 'n');
  for (const std::string& first : {std::string("a"), std::string("lib\\perl5\\x.pm"), longest}) {
    for (uint16_t flags : {uint16_t(0), HARDLINK_SEPARATE, HARDLINK_HAS_OLD_DIGEST}) {
      // The size needs more than 32 bits; cut to 32 it would come back as 0x23456789.
      const std::vector<uint8_t> d = hardlink_data(first, flags, 0x123456789ull);
      EXPECT_EQ(d.size(), EXT_HARDLINK_FIXED + first.size());
      ExtensionData x;
      ASSERT_TRUE(parses(d, &x)) << first.size();
      EXPECT_EQ(x.kind, EXT_HARDLINK);
      EXPECT_EQ(x.flags, flags);
      EXPECT_EQ(x.linkSize, 0x123456789ull);
      EXPECT_EQ(x.linkNames, 2u);
      // Reading the target as a C string needs a NUL behind it, even for a name of the greatest
      // length.
      EXPECT_EQ(std::string(x.target), first);
      EXPECT_EQ(x.newDigest[31], uint8_t(31 * 7 + 1));
      EXPECT_EQ(x.oldDigest[31], uint8_t(31));
    }
  }
}

TEST(HardLinkData, MalformedFormsAreRefused) {
  const std::vector<uint8_t> good = hardlink_data("first");
  // Each call changes a fresh copy of the good data, so a refusal comes from that one byte alone.
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> d = good;
    d[at] = value;
    return d;
  };
  std::vector<uint8_t> shortByOne(good.begin(), good.end() - 1);
  std::vector<uint8_t> longByOne = good;
  longByOne.push_back('x');
  std::vector<uint8_t> headOnly(good.begin(), good.begin() + EXT_HARDLINK_FIXED - 1);
  std::vector<uint8_t> tooLong = hardlink_data(std::string(EXT_LINK_TARGET_MAX, 'n'));
  tooLong.push_back('n');
  // The length field is raised to match the added byte, low byte first; otherwise the data would
  // be refused for its trailing byte and the limit would go untested. For a limit of 4095 the
  // field becomes 4096, bytes 0x00 and 0x10.
  tooLong[EXT_HARDLINK_FIXED - 2] = uint8_t((EXT_LINK_TARGET_MAX + 1) & 0xFF);
  tooLong[EXT_HARDLINK_FIXED - 1] = uint8_t((EXT_LINK_TARGET_MAX + 1) >> 8);
  const struct {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"an unknown flag", with(6, 0x04)},
      {"an old digest on a name made a file of its own", with(6, HARDLINK_SEPARATE | HARDLINK_HAS_OLD_DIGEST)},
      {"a flag in the high byte", with(7, 0x01)},
      {"a name with a NUL", with(EXT_HARDLINK_FIXED + 2, 0)},
      {"a link of a file of one name", with(8, 1)},
      {"a file of no names", with(8, 0)},
      {"an empty name", hardlink_data("")},
      {"a name longer than 4095 bytes", tooLong},
      {"data shorter than the name", shortByOne},
      {"bytes behind the name", longByOne},
      {"data shorter than the fixed part", headOnly},
      {"another magic", with(0, 'Q')},
      {"another version", with(4, 2)},
  };
  for (const auto& c : cases) {
    ExtensionData x;
    EXPECT_FALSE(parses(c.data, &x)) << c.what;
  }
}

// EXT_SPARSE belongs to the info of a file written: an update or an add,
// never a delete, a stamp, a link or a node.
TEST(HardLinkData, TheSparseFlagOnlyOnTheInfoOfAFileWritten) {
  // The special type and a one-byte target are filled in whatever the kind, so that a symlink or
  // special entry does not lack them when its flags are tested.
  auto format = [](uint8_t kind, uint16_t flags) {
    ExtensionData x{};
    x.kind = kind;
    x.flags = flags;
    if (flags & EXT_HAS_MODE) x.mode = 0644;
    x.specialType = SPECIAL_FIFO;
    x.targetLength = 1;
    x.target[0] = 't';
    std::vector<uint8_t> d(EXT_DATA_MAX);
    d.resize(extension_format(x, d.data()));
    return d;
  };
  ExtensionData x;
  ASSERT_TRUE(parses(format(EXT_FILE_INFO, EXT_HAS_NEW_DIGEST | EXT_SPARSE), &x));
  EXPECT_TRUE(file_info_fits(x, FILE_INFO_ADD));
  ASSERT_TRUE(parses(format(EXT_FILE_INFO, EXT_HAS_OLD_DIGEST | EXT_HAS_NEW_DIGEST | EXT_SPARSE), &x));
  EXPECT_TRUE(file_info_fits(x, FILE_INFO_UPDATE));
  // The parser takes this combination, since it does not know the operation; file_info_fits
  // refuses it for a delete.
  ASSERT_TRUE(parses(format(EXT_FILE_INFO, EXT_HAS_OLD_DIGEST | EXT_SPARSE), &x));
  EXPECT_FALSE(file_info_fits(x, FILE_INFO_DELETE));
  EXPECT_FALSE(parses(format(EXT_SET_INFO, EXT_HAS_TIME | EXT_SPARSE), &x));
  EXPECT_FALSE(parses(format(EXT_SYMLINK, EXT_HAS_TIME | EXT_SPARSE), &x));
  EXPECT_FALSE(parses(format(EXT_SPECIAL, EXT_HAS_MODE | EXT_SPARSE), &x));
  EXPECT_FALSE(parses(format(EXT_FILE_INFO, EXT_HAS_NEW_DIGEST | 0x0040), &x));
}

}  // namespace
