// The list of patterns left out of an update (EXT_EXCLUDES): what parses,
// and the malformed lists that make a package malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/extension.h"

namespace {

// An EXT_EXCLUDES entry's data: the head, the count, then the bytes given.
std::vector<uint8_t> list(uint16_t count, const std::string& body) {
  // Starting from a std::string makes each + append one char. The count goes low byte first and is
  // not checked against body, so a row can make the two disagree.
  std::string d = std::string("PRVX") + char(EXT_VERSION) + char(EXT_EXCLUDES) + char(count & 0xFF) + char(count >> 8) + body;
  return std::vector<uint8_t>(d.begin(), d.end());
}

TEST(Excludes, ListsThatParseAndListsThatDoNot) {
  // A pattern is a length byte and its text. The string bodies with escapes pass their size
  // explicitly, since a NUL would otherwise end the literal. The two patterns take 1 + 8 + 1 + 4 =
  // 14 bytes; the row past the end claims 9 bytes where 8 follow.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool parses;
  } cases[] = {
      {"two patterns", list(2, std::string("\x08var/log/\x04proc", 14)), true},
      {"one of 255 bytes", list(1, std::string(1, '\xFF') + std::string(255, 'a')), true},
      {"no pattern", list(0, ""), false},
      {"an empty pattern", list(1, std::string("\x00", 1)), false},
      {"a pattern past the end", list(1, std::string("\x09var/log/", 9)), false},
      {"fewer patterns than counted", list(2, std::string("\x04proc", 5)), false},
      {"bytes behind the last", list(1, std::string("\x04proc!", 6)), false},
      {"a NUL in a pattern", list(1, std::string("\x04pr\0c", 5)), false},
      {"the head alone", std::vector<uint8_t>{'P', 'R', 'V', 'X', EXT_VERSION, EXT_EXCLUDES}, false},
  };
  for (const Case& c : cases) {
    ExtensionData x;
    EXPECT_EQ(extension_parse(c.data.data(), uint32_t(c.data.size()), &x), c.parses) << c.what;
    if (c.parses) {
      EXPECT_EQ(x.kind, EXT_EXCLUDES) << c.what;
    }
  }
  ExtensionData x;
  std::vector<uint8_t> two = list(2, std::string("\x08var/log/\x04proc", 14));
  ASSERT_TRUE(extension_parse(two.data(), uint32_t(two.size()), &x));
  EXPECT_EQ(x.patternCount, 2);
  // patterns points at the first length byte, 8 here, so the text starts one byte further on and
  // ends by that length, not by a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(x.patterns + 1), x.patterns[0]), "var/log/");
}

}  // namespace
