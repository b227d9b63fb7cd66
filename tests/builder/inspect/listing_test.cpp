// How inspect shows each kind of extension entry: in words, and as JSON
// that a strict parser takes, for every kind the engine reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "builder/inspect/extension_listing.h"
#include "package/extension.h"
#include "package/large.h"

namespace {

// Formats the entry to the bytes a package would hold and renders both forms from those same
// bytes, so each expectation also covers extension_format. The " | " between them marks where the
// text ends, which later searches rely on.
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
  // The mode is octal in words but decimal in JSON, which has no octal numbers: 0644 is 6*64 + 4*8
  // + 4 = 420. A FIFO's zero device numbers are left out of the words, yet the JSON keeps both
  // members.
  EXPECT_EQ(text_of(fifo), "FIFO, mode 0644 | , \"ext\": {\"kind\": \"special\", \"mode\": 420, \"type\": \"fifo\", "
                           "\"major\": 0, \"minor\": 0}");
  // The copy keeps the kind, flags and mode, so just the type and the device numbers differ from
  // the FIFO.
  ExtensionData device = fifo;
  device.specialType = SPECIAL_CHAR;
  device.devMajor = 1;
  device.devMinor = 3;
  EXPECT_EQ(text_of(device), "character device 1,3, mode 0644 | , \"ext\": {\"kind\": \"special\", \"mode\": 420, "
                             "\"type\": \"character\", \"major\": 1, \"minor\": 3}");
  // An ownership entry's head alone breaks its rules, as any kind's would.
  const uint8_t head[EXT_HEADER_SIZE] = {'P', 'R', 'V', 'X', EXT_VERSION, EXT_OWNERSHIP};
  EXPECT_EQ(builder::extension_text(head, sizeof head), "(not a valid extension entry, 6 bytes)");
  // The JSON form is a fragment that starts with a comma, to follow other members of an object.
  // For bad data it still gives a complete member, with null as its value.
  EXPECT_EQ(builder::extension_json(head, sizeof head), ", \"ext\": null");
}

// The owner's names and ids, and each attribute's name and size, in front of
// an entry and in place.
TEST(Listing, OwnershipShowsOwnersAndAttributes) {
  auto data_of = [](uint16_t flags, const char* user, const char* group, bool attrs) {
    Ownership o{};
    o.flags = flags;
    // Without this flag the ids stay zero and the names unset, and the user and group arguments
    // are ignored.
    if (flags & OWN_HAS_OWNER) {
      o.uid = 0;
      o.gid = 42;
      o.userName = reinterpret_cast<const uint8_t*>(user);
      o.userNameLength = uint8_t(strlen(user));
      o.groupName = reinterpret_cast<const uint8_t*>(group);
      o.groupNameLength = uint8_t(strlen(group));
    }
    // The head states the count before any attribute is written, so it must agree with the number
    // the loop below appends.
    o.attrCount = attrs ? 2 : 0;
    // Sized for two names of the greatest length, then cut to what the head really took, so that
    // the first attribute follows it directly.
    std::vector<uint8_t> d(OWN_FIXED + 2 * OWN_ID_NAME_MAX + 2);
    d.resize(ownership_format_head(o, d.data()));
    if (attrs) {
      // Both attributes take their value from this array, user.tag its first 3 bytes, so no size
      // in the list may exceed 20.
      const uint8_t cap[20] = {1};
      for (auto [name, size] : {std::pair<const char*, uint32_t>{"security.capability", 20}, {"user.tag", 3}}) {
        // The old end is where the new attribute starts. It is kept as an offset because resize
        // may move the buffer, and data() is read again after it.
        const size_t at = d.size();
        d.resize(at + OWN_ATTR_HEAD + strlen(name) + size);
        ownership_attr_format(name, cap, size, d.data() + at);
      }
    }
    return builder::extension_text(d.data(), d.size()) + " | " + builder::extension_json(d.data(), d.size());
  };
  EXPECT_EQ(data_of(OWN_HAS_OWNER, "root", "shadow", true),
            "owner and attributes of the next entry: owner root (0), group shadow (42), 2 attributes\n"
            "     security.capability, 20 bytes\n     user.tag, 3 bytes | , \"ext\": {\"kind\": \"ownership\", "
            "\"inPlace\": false, \"uid\": 0, \"gid\": 42, \"user\": \"root\", \"group\": \"shadow\", "
            "\"attributes\": [{\"name\": \"security.capability\", \"size\": 20}, {\"name\": \"user.tag\", "
            "\"size\": 3}]}");
  // Ids the builder's system had no name for are shown alone.
  EXPECT_EQ(data_of(OWN_HAS_OWNER | OWN_IN_PLACE, "", "", false),
            "owner and attributes of the name as it stands: owner 0, group 42, 0 attributes | , \"ext\": "
            "{\"kind\": \"ownership\", \"inPlace\": true, \"uid\": 0, \"gid\": 42, \"user\": \"\", "
            "\"group\": \"\", \"attributes\": []}");
  // The 109 characters are the whole first line. With no owner recorded, the zero ids must not
  // appear as owner 0.
  EXPECT_EQ(data_of(0, "", "", true).substr(0, 109),
            "owner and attributes of the next entry: owner and group of what it replaces or of its directory, 2 attributes");
}

TEST(Listing, TheSizesOfALargeFileAreShownWhole) {
  uint8_t data[EXT_SIZES_SIZE];
  // Both file sizes are above 4294967295; cut to 32 bits, the old one would show as 2147483648.
  large_sizes_format({6442450944ull, 6442450949ull, 40000}, data);
  EXPECT_EQ(builder::extension_text(data, sizeof data),
            "sizes of the next entry: old 6442450944 bytes, new 6442450949 bytes, data 40000 bytes");
  EXPECT_EQ(builder::extension_json(data, sizeof data),
            ", \"ext\": {\"kind\": \"sizes\", \"oldSize\": 6442450944, \"newSize\": 6442450949, \"dataSize\": 40000}");
  // Cut short, it is no valid entry.
  EXPECT_EQ(builder::extension_json(data, sizeof data - 1), ", \"ext\": null");
}

TEST(Listing, HardLinksAndHolesAreNamed) {
  ExtensionData x{};
  x.kind = EXT_HARDLINK;
  x.linkNames = 3;
  x.linkSize = 5;
  // The length counts the characters l, i, b, one backslash and a, with no terminating zero.
  x.targetLength = 5;
  memcpy(x.target, "lib\\a", 5);
  const std::string digest(64, '0');
  // The digest was left zeroed, hence 64 zeros in hex. The target's single backslash is doubled in
  // the JSON, as a strict parser demands.
  EXPECT_EQ(text_of(x), "hard link to lib\\a, a file of 3 names, 5 bytes\n     sha256 " + digest +
                            " | , \"ext\": {\"kind\": \"hard-link\", \"first\": \"lib\\\\a\", \"names\": 3, \"size\": 5, "
                            "\"sha256\": \"" + digest + "\", \"separate\": false}");
  x.flags = HARDLINK_HAS_OLD_DIGEST;
  // The " | " right after the digest shows that this line is the last of the text.
  EXPECT_NE(text_of(x).find("\n     replaces the old version, sha256 " + digest + " | "), std::string::npos);
  EXPECT_NE(text_of(x).find("\"separate\": false, \"oldSha256\": \"" + digest + "\"}"), std::string::npos);
  // Assigned, not added, so the old digest's flag is gone. The closing brace searched for below,
  // right after true, shows that oldSha256 went with it.
  x.flags = HARDLINK_SEPARATE;
  x.linkNames = 1;
  // The first 56 characters reach the comma after the bracket, and show the singular "name" for a
  // count of 1.
  EXPECT_EQ(text_of(x).substr(0, 56), "a file of its own, of 1 name (copied where it has more),");
  EXPECT_NE(text_of(x).find("\"separate\": true}"), std::string::npos);
  ExtensionData info{};
  info.kind = EXT_FILE_INFO;
  info.flags = EXT_HAS_NEW_DIGEST | EXT_SPARSE;
  EXPECT_NE(text_of(info).find("written with holes where whole blocks are zeros"), std::string::npos);
  EXPECT_NE(text_of(info).find("\"sparse\": true"), std::string::npos);
}

}  // namespace
