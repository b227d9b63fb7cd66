// How inspect shows each kind of extension entry: in words, and as JSON
// that a strict parser takes, for every kind the engine reads.
#include <gtest/gtest.h>

#include <string>

#include "builder/inspect/extension_listing.h"
#include "package/extension.h"
#include "package/large.h"

namespace {

std::string text_of(const ExtensionData& x) {
  uint8_t data[EXT_DATA_MAX];
  const uint32_t n = extension_format(x, data);
  return builder::extension_text(data, n) + " | " + builder::extension_json(data, n);
}

TEST(Listing, SpecialFilesAndOwnershipAreNamed) {
  ExtensionData fifo{};
  fifo.kind = EXT_SPECIAL;
  fifo.flags = EXT_HAS_MODE;
  fifo.mode = 0644;
  fifo.specialType = SPECIAL_FIFO;
  EXPECT_EQ(text_of(fifo), "FIFO, mode 0644 | , \"ext\": {\"kind\": \"special\", \"mode\": 420, \"type\": \"fifo\", "
                           "\"major\": 0, \"minor\": 0}");
  ExtensionData device = fifo;
  device.specialType = SPECIAL_CHAR;
  device.devMajor = 1;
  device.devMinor = 3;
  EXPECT_EQ(text_of(device), "character device 1,3, mode 0644 | , \"ext\": {\"kind\": \"special\", \"mode\": 420, "
                             "\"type\": \"character\", \"major\": 1, \"minor\": 3}");
  // An ownership entry's head is enough to name it.
  const uint8_t ownership[EXT_HEADER_SIZE] = {'P', 'R', 'V', 'X', EXT_VERSION, EXT_OWNERSHIP};
  EXPECT_EQ(builder::extension_text(ownership, sizeof ownership), "owner, group and extended attributes");
  EXPECT_EQ(builder::extension_json(ownership, sizeof ownership), ", \"ext\": {\"kind\": \"ownership\"}");
}

TEST(Listing, TheSizesOfALargeFileAreShownWhole) {
  uint8_t data[EXT_SIZES_SIZE];
  large_sizes_format({6442450944ull, 6442450949ull, 40000}, data);
  EXPECT_EQ(builder::extension_text(data, sizeof data),
            "sizes of the next entry: old 6442450944 bytes, new 6442450949 bytes, data 40000 bytes");
  EXPECT_EQ(builder::extension_json(data, sizeof data),
            ", \"ext\": {\"kind\": \"sizes\", \"oldSize\": 6442450944, \"newSize\": 6442450949, \"dataSize\": 40000}");
  // Cut short, it is no valid entry.
  EXPECT_EQ(builder::extension_json(data, sizeof data - 1), ", \"ext\": null");
}

}  // namespace
