// How inspect shows each kind of extension entry: in words, and as JSON
// that a strict parser takes, for every kind the engine reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "builder/inspect/extension_listing.h"
#include "package/extension.h"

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

TEST(Listing, HardLinksAndHolesAreNamed) {
  ExtensionData x{};
  x.kind = EXT_HARDLINK;
  x.linkNames = 3;
  x.linkSize = 5;
  x.targetLength = 5;
  memcpy(x.target, "lib\\a", 5);
  const std::string digest(64, '0');
  EXPECT_EQ(text_of(x), "hard link to lib\\a, a file of 3 names, 5 bytes\n     sha256 " + digest +
                            " | , \"ext\": {\"kind\": \"hard-link\", \"first\": \"lib\\\\a\", \"names\": 3, \"size\": 5, "
                            "\"sha256\": \"" + digest + "\", \"separate\": false}");
  x.flags = HARDLINK_HAS_OLD_DIGEST;
  EXPECT_NE(text_of(x).find("\n     replaces the old version, sha256 " + digest + " | "), std::string::npos);
  EXPECT_NE(text_of(x).find("\"separate\": false, \"oldSha256\": \"" + digest + "\"}"), std::string::npos);
  x.flags = HARDLINK_SEPARATE;
  x.linkNames = 1;
  EXPECT_EQ(text_of(x).substr(0, 56), "a file of its own, of 1 name (copied where it has more),");
  EXPECT_NE(text_of(x).find("\"separate\": true}"), std::string::npos);
  ExtensionData info{};
  info.kind = EXT_FILE_INFO;
  info.flags = EXT_HAS_NEW_DIGEST | EXT_SPARSE;
  EXPECT_NE(text_of(info).find("written with holes where whole blocks are zeros"), std::string::npos);
  EXPECT_NE(text_of(info).find("\"sparse\": true"), std::string::npos);
}

}  // namespace
