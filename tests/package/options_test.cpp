// The package's options entry (EXT_PACKAGE_OPTIONS) and the undo folder's
// names: what parses and what is refused.
#include <gtest/gtest.h>

#include <cstring>

#include "package/extension.h"
#include "package/names.h"

namespace {

TEST(PackageOptions, AFlagWordOfKnownBitsRoundTripsAndAnythingElseIsRefused) {
  uint8_t d[EXT_PACKAGE_OPTIONS_SIZE + 1];
  for (uint32_t options : {0u, PKG_OPTION_NO_UNDO, PKG_OPTION_EXACT_NAMES, PKG_OPTIONS_KNOWN}) {
    ASSERT_EQ(package_options_format(options, d), EXT_PACKAGE_OPTIONS_SIZE);
    uint32_t got = ~0u;
    EXPECT_TRUE(package_options_parse(d, EXT_PACKAGE_OPTIONS_SIZE, &got)) << options;
    EXPECT_EQ(got, options);
  }
  const struct {
    const char* what;
    size_t at;   // the byte changed
    uint8_t to;
    uint32_t size;
  } bad[] = {
      {"an unknown bit", 6, 0x04, EXT_PACKAGE_OPTIONS_SIZE},
      {"the top bit", 9, 0x80, EXT_PACKAGE_OPTIONS_SIZE},
      {"another kind", 5, EXT_STAMPS, EXT_PACKAGE_OPTIONS_SIZE},
      {"another version", 4, 2, EXT_PACKAGE_OPTIONS_SIZE},
      {"another magic", 0, 'Q', EXT_PACKAGE_OPTIONS_SIZE},
      {"a byte too many", 0, 'P', EXT_PACKAGE_OPTIONS_SIZE + 1},
      {"a byte short", 0, 'P', EXT_PACKAGE_OPTIONS_SIZE - 1},
  };
  for (const auto& b : bad) {
    package_options_format(PKG_OPTION_NO_UNDO, d);
    d[EXT_PACKAGE_OPTIONS_SIZE] = 0;
    d[b.at] = b.to;
    uint32_t got;
    EXPECT_FALSE(package_options_parse(d, b.size, &got)) << b.what;
  }
}

TEST(UndoFolder, ItsNamesInAnyCaseAndAnythingInThemAreKnown) {
  for (const char* name : {"_PARVANE.UND", "_parvane.und", "_PARVANE.UND\\RECORD", "_Parvane.Unx\\00000000",
                           "_PARVANE.UND/x/y", ".\\_PARVANE.UND", "\\_PARVANE.UND"})
    EXPECT_TRUE(name_in_undo_folder(name)) << name;
  for (const char* name : {"", "_PARVANE.LCK", "_PARVANE.UNDO", "_PARVANE.UN", "lib\\_PARVANE.UND", "_PARVANE.UNDX\\a"})
    EXPECT_FALSE(name_in_undo_folder(name)) << name;
  // Under a package's exact names too: a file system that does not tell
  // case apart finds the folder under any case of its letters.
  name_rule_set(NAMES_EXACT);
  for (const char* name : {"_parvane.und\\RECORD", "_Parvane.Unx"}) EXPECT_TRUE(name_in_undo_folder(name)) << name;
  name_rule_set(NAMES_FOLD_CASE);
}

}  // namespace
