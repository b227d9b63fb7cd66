// The EXT_OWNERSHIP data: what the writer's formatters make parses back
// whole, and every malformed form is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "package/extension.h"

namespace {

// The value is a byte string that may be empty or hold NULs, as CAP does; its size travels with
// it, never a terminator.
struct Attr {
  std::string name;
  std::string value;
};

// Builds the head with ownership_format_head, then appends each attribute in the order given. It
// checks nothing itself, so the refusal cases can pass in values the parser must turn down. Name
// lengths are narrowed to eight bits: 33 still arrives as 33, but a name of 256 bytes would arrive
// as 0.
std::vector<uint8_t> ownership_data(uint16_t flags, uint32_t uid, uint32_t gid, const std::string& user,
                                    const std::string& group, const std::vector<Attr>& attrs) {
  Ownership o = {};
  o.flags = flags;
  o.uid = uid;
  o.gid = gid;
  // Borrowed, not copied: the strings must outlive the formatting call below.
  o.userName = reinterpret_cast<const uint8_t*>(user.data());
  o.userNameLength = uint8_t(user.size());
  o.groupName = reinterpret_cast<const uint8_t*>(group.data());
  o.groupNameLength = uint8_t(group.size());
  o.attrCount = uint16_t(attrs.size());
  // The extra 2 bytes are the attribute count, which stands behind the two names.
  std::vector<uint8_t> d(OWN_FIXED + 2 + user.size() + group.size());
  d.resize(ownership_format_head(o, d.data()));
  for (const Attr& a : attrs) {
    std::vector<uint8_t> one(OWN_ATTR_HEAD + a.name.size() + a.value.size());
    ownership_attr_format(a.name.c_str(), reinterpret_cast<const uint8_t*>(a.value.data()),
                          uint32_t(a.value.size()), one.data());
    d.insert(d.end(), one.begin(), one.end());
  }
  return d;
}

// The explicit length is needed because the bytes include NULs: without it the string would end
// after the first byte.
const std::string CAP("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

}  // namespace

TEST(Ownership, WhatTheWriterMakesParsesBack) {
  // User id 0 shows that the flag, not a nonzero id, marks an owner as present. The empty value of
  // user.tag must survive as an attribute of its own.
  std::vector<uint8_t> d = ownership_data(OWN_HAS_OWNER, 0, 42, "root", "shadow",
                                          {{"security.capability", CAP}, {"user.tag", ""}, {"system.posix_acl_default", "xy"}});
  Ownership o;
  ASSERT_TRUE(ownership_parse(d.data(), uint32_t(d.size()), &o));
  EXPECT_EQ(o.flags, OWN_HAS_OWNER);
  EXPECT_EQ(o.uid, 0u);
  EXPECT_EQ(o.gid, 42u);
  // Both names come back as a pointer and a length, so they are compared by length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.userName), o.userNameLength), "root");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.groupName), o.groupNameLength), "shadow");
  // Fatal on a mismatch, since the loop below takes exactly three attributes.
  ASSERT_EQ(o.attrCount, 3);
  const uint8_t* p = o.attrs;
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 3; i++) {
    OwnershipAttr a;
    ASSERT_TRUE(own_attr_next(&p, o.attrs + o.attrsSize, &a));
    got.push_back({a.name, std::string(reinterpret_cast<const char*>(a.value), a.valueSize)});
  }
  // Each step moved p past one attribute; ending here means the three fill the list with no byte
  // left over.
  EXPECT_EQ(p, o.attrs + o.attrsSize);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"security.capability", CAP}, {"user.tag", ""}, {"system.posix_acl_default", "xy"}}));
  // Attributes alone, owner left as it is; the largest value.
  d = ownership_data(OWN_IN_PLACE, 0, 0, "", "", {{"user.big", std::string(OWN_ATTR_VALUE_MAX, 'v')}});
  // The value limit is inclusive: exactly OWN_ATTR_VALUE_MAX bytes still parse.
  EXPECT_TRUE(ownership_parse(d.data(), uint32_t(d.size()), &o));
}

TEST(Ownership, MalformedDataIsRefused) {
  const std::vector<uint8_t> good = ownership_data(OWN_HAS_OWNER, 7, 8, "u", "g", {{"user.a", "1"}});
  Ownership o;
  // The unedited data must parse, or the refusals of its edited copies would prove nothing.
  ASSERT_TRUE(ownership_parse(good.data(), uint32_t(good.size()), &o));
  using Edit = std::function<std::vector<uint8_t>()>;
  // Works on a fresh copy, so every case differs from the good data in one byte only.
  auto edited = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> d = good;
    d[at] = value;
    return d;
  };
  // The names "u" and "g" take 2 bytes and the count 2 more. The attribute starts with its name
  // length, here 6, followed by the value size, low byte first: a 2 written at attrAt + 3 turns
  // size 1 into 131,073.
  const size_t attrAt = OWN_FIXED + 2 + 2;  // behind the names and the count
  const struct {
    const char* what;
    Edit data;
  } cases[] = {
      {"another kind", [&] { return edited(5, EXT_SET_INFO); }},
      {"an unknown flag", [&] { return edited(6, 0x04); }},
      {"ids without the owner flag", [&] { return ownership_data(0, 7, 0, "", "", {{"user.a", "1"}}); }},
      {"names without the owner flag", [&] { return ownership_data(0, 0, 0, "u", "", {{"user.a", "1"}}); }},
      {"neither owner nor attribute", [&] { return ownership_data(OWN_IN_PLACE, 0, 0, "", "", {}); }},
      {"a user name of 33 bytes",
       [&] { return ownership_data(OWN_HAS_OWNER, 1, 1, std::string(33, 'u'), "", {}); }},
      {"a NUL in a name", [&] { return ownership_data(OWN_HAS_OWNER, 1, 1, std::string("a\0b", 3), "", {}); }},
      {"names past the end", [&] { return edited(OWN_FIXED - 1, 30); }},
      {"a count past the list", [&] { return edited(OWN_FIXED + 2, 2); }},
      {"a count short of the list", [&] { return edited(OWN_FIXED + 2, 0); }},
      {"an empty attribute name", [&] { return edited(attrAt, 0); }},
      {"a name past the end", [&] { return edited(attrAt, 100); }},
      {"a value past the end", [&] { return edited(attrAt + 1, 2); }},
      {"a value over 65,536 bytes", [&] { return edited(attrAt + 3, 2); }},
      {"a namespace of no file",
       [&] { return ownership_data(OWN_HAS_OWNER, 1, 1, "", "", {{"system.sockprotoname", "x"}}); }},
      {"a bare namespace", [&] { return ownership_data(OWN_HAS_OWNER, 1, 1, "", "", {{"user.", "x"}}); }},
      {"a NUL in an attribute name",
       [&] { return ownership_data(OWN_HAS_OWNER, 1, 1, "", "", {{std::string("user.a\0b", 8), "x"}}); }},
      {"one name twice",
       [&] { return ownership_data(OWN_HAS_OWNER, 1, 1, "", "", {{"user.a", "1"}, {"user.a", "2"}}); }},
      {"more than 256 attributes",
       [&] {
         std::vector<Attr> many;
         // The names user.0 to user.256 all differ, so the count is at fault and not a repeated
         // name.
         for (int i = 0; i < 257; i++) many.push_back({"user." + std::to_string(i), ""});
         return ownership_data(OWN_HAS_OWNER, 1, 1, "", "", many);
       }},
      {"a byte behind the last",
       [&] {
         std::vector<uint8_t> d = good;
         // The count still says one attribute, so the added byte belongs to nothing.
         d.push_back(0);
         return d;
       }},
      {"cut in the head", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + OWN_FIXED); }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d = c.data();
    EXPECT_FALSE(ownership_parse(d.data(), uint32_t(d.size()), &o)) << c.what;
  }
  // Larger than the engine's buffer.
  std::vector<uint8_t> big = ownership_data(OWN_HAS_OWNER, 1, 1, "", "",
                                            {{"user.a", std::string(OWN_ATTR_VALUE_MAX, 'a')},
                                             {"user.b", std::string(OWN_DATA_MAX - OWN_ATTR_VALUE_MAX, 'b')}});
  // The two values alone add up to OWN_DATA_MAX, so the head and the attribute names push the
  // total past it.
  EXPECT_FALSE(ownership_parse(big.data(), uint32_t(big.size()), &o));
}
