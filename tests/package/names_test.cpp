// The name rules: what stays inside the installation, and which names are
// the same without regard to case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "package/names.h"

namespace {

// Runs tables of names through the name functions and compares each result with the expected one.
// The first two tests cover whether a name stays inside the installation and which fault it has
// otherwise. The others cover comparison without regard to ASCII case, and the keys under which
// different spellings of one file meet.
TEST(Names, InsideTheInstallation) {
  // A component of exactly two dots is refused even where the path would not climb out, as in
  // SUB\.., while "..." and "..A" are ordinary names. Allowing a root permits the leading
  // separator but still no parent component.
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

// Empty components are skipped before looking for a drive letter, so \z:\x is caught even with a
// root allowed. Behind a first component such as SUB, C:X passes, and so does 1:X, which starts
// with no letter.
TEST(Names, FaultsSayWhyAndCountTheFirstComponentThatIsThere) {
  struct Case {
    const char* name;
    bool rootAllowed;
    NameFault fault;
  } cases[] = {
      {"\\ETC\\A", false, NAME_ROOTED},        {"/A", false, NAME_ROOTED},
      {"\\z:\\x", true, NAME_DRIVE_LETTER},     {"C:", false, NAME_DRIVE_LETTER},
      {"SUB\\C:X", false, NAME_INSIDE},         {"1:X", false, NAME_INSIDE},
      {"A\\..\\B", false, NAME_PARENT},        {"\\..", true, NAME_PARENT},
      {"\\\\A", true, NAME_INSIDE},            {"A\\\\B\\", false, NAME_INSIDE},
  };
  for (const auto& c : cases) EXPECT_EQ(name_fault(c.name, c.rootAllowed), c.fault) << c.name;
}

TEST(Names, EqualWithoutRegardToAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"README.TXT", "readme.txt", true}, {"Sub\\A", "SUB\\a", true}, {"", "", true},
      {"A", "AB", false},                 {"AB", "A", false},             {"A\\B", "A/B", false},
      // Only ASCII folds: bytes from 0x80 up are compared as they are.
      {"\xC4", "\xE4", false},            {"@", "`", false},              {"[", "{", false},
  };
  // The pairs @ and `, [ and { lie 32 apart just as A and a do, so folding by that bit without a
  // range check would fail here.
  for (const auto& c : cases) EXPECT_EQ(names_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
  for (int c = 0; c < 256; c++) {
    char folded = name_fold(char(c));
    EXPECT_EQ(folded, c >= 'A' && c <= 'Z' ? char(c + 32) : char(c)) << c;
  }
}

TEST(Names, KeysOfOneFileAreEqual) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"A.TXT", "a.txt"},           {"Sub\\A.Txt", "sub\\a.txt"}, {"sub/a.txt", "sub\\a.txt"},
      {"\\SUB\\A", "sub\\a"},      {"SUB\\.\\A", "sub\\a"},     {"SUB\\\\A\\", "sub\\a"},
      {".", ""},                    {"", ""},                      {"..\\A", "..\\a"},
  };
  for (const auto& c : cases) {
    char key[NAME_KEY_SIZE];
    // The returned length leaves out the terminating NUL.
    EXPECT_EQ(name_key(c.name, key), strlen(c.key)) << c.name;
    EXPECT_STREQ(key, c.key) << c.name;
  }
  EXPECT_TRUE(same_name("LIB\\A.JS", "lib/./a.js"));
  EXPECT_FALSE(same_name("LIB\\A.JS", "LIB\\B.JS"));
  // A key never outgrows its buffer, however long the name.
  std::string longName;
  // 6000 characters, with no component that the key could drop.
  for (int i = 0; i < 2000; i++) longName += "ab\\";
  // The extra bytes hold a known pattern, so a write just past NAME_KEY_SIZE is noticed.
  char key[NAME_KEY_SIZE + 8];
  memset(key, 0x5A, sizeof key);
  EXPECT_EQ(name_key(longName.c_str(), key), NAME_KEY_SIZE - 1);
  EXPECT_EQ(key[NAME_KEY_SIZE], 0x5A);
  EXPECT_STREQ(installation_name("\\/BAK\\A"), "BAK\\A");
}

}  // namespace
