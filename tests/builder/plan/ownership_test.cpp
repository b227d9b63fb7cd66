// The EXT_OWNERSHIP data the builder writes of a name: within the format's
// bounds (256 attributes, 73,728 bytes), the ACLs and the capability kept
// first when not all fit; which names whose contents stay need their owner
// or attributes in place; which attributes an update leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "builder/plan/ownership.h"
#include "package/extension.h"

using builder::Attribute;
using builder::OwnershipData;
using builder::TreeNode;

namespace {

Attribute attribute(const std::string& name, size_t size) { return {name, std::vector<uint8_t>(size, 'v')}; }

// The names of the attributes in data, which must parse.
std::vector<std::string> names_in(const std::vector<uint8_t>& data) {
  Ownership o;
  EXPECT_TRUE(ownership_parse(data.data(), uint32_t(data.size()), &o));
  std::vector<std::string> out;
  const uint8_t* p = o.attrs;
  OwnershipAttr a;
  for (uint32_t k = 0; k < o.attrCount && own_attr_next(&p, o.attrs + o.attrsSize, &a); k++) out.push_back(a.name);
  return out;
}

}  // namespace

TEST(Ownership, AttributesBeyondOneNamesBoundsAreLeftOutAndListed) {
  struct Case {
    const char* what;
    std::vector<Attribute> attrs;
    size_t kept;
  };
  std::vector<Attribute> many;
  for (int k = 0; k < 300; k++) many.push_back(attribute("user.n" + std::to_string(1000 + k), 4));
  std::vector<Attribute> manyWithAcl = many;
  manyWithAcl.push_back(attribute("system.posix_acl_access", 28));
  manyWithAcl.push_back(attribute("security.capability", 20));
  std::vector<Attribute> large = {attribute("user.big", 65536), attribute("user.more", 8200),
                                  attribute("security.capability", 20)};
  const std::vector<Case> cases = {
      {"300 small ones: the first 256 by name", many, 256},
      {"the ACL and the capability before the tags", manyWithAcl, 256},
      {"one value of 64 KiB and the capability fit, the next does not", large, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeNode n;
    n.path = "a/file";
    n.attrs = c.attrs;
    std::sort(n.attrs.begin(), n.attrs.end(), [](const Attribute& x, const Attribute& y) { return x.name < y.name; });
    OwnershipData data({true, true});
    std::vector<uint8_t> d = data.data_of(n, false);
    EXPECT_LE(d.size(), OWN_DATA_MAX);
    std::vector<std::string> kept = names_in(d);
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(data.leftOut.size(), c.attrs.size() - c.kept);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    for (const char* first : {"system.posix_acl_access", "security.capability"}) {
      bool had = std::any_of(c.attrs.begin(), c.attrs.end(), [&](const Attribute& a) { return a.name == first; });
      if (had) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), first), kept.end()) << first;
      }
    }
    if (!data.leftOut.empty()) {
      EXPECT_EQ(data.leftOut[0].rfind("a/file (", 0), 0u) << data.leftOut[0];
    }
  }
}

TEST(Ownership, WhatIsRecordedFollowsTheRules) {
  TreeNode n;
  n.path = "f";
  n.uid = 7;
  n.gid = 8;
  // Nothing to record: no owner asked for, no attribute.
  EXPECT_TRUE(OwnershipData({false, true}).data_of(n, false).empty());
  // The owner alone; in place the flag says so.
  Ownership o;
  std::vector<uint8_t> d = OwnershipData({true, true}).data_of(n, true);
  ASSERT_TRUE(ownership_parse(d.data(), uint32_t(d.size()), &o));
  EXPECT_EQ(o.flags, OWN_HAS_OWNER | OWN_IN_PLACE);
  EXPECT_EQ(o.uid, 7u);
  EXPECT_EQ(o.gid, 8u);
  // Attributes without the owner, and none with --no-xattrs.
  n.attrs = {attribute("user.tag", 3)};
  d = OwnershipData({false, true}).data_of(n, false);
  ASSERT_TRUE(ownership_parse(d.data(), uint32_t(d.size()), &o));
  EXPECT_EQ(o.flags, 0);
  EXPECT_EQ(o.attrCount, 1);
  EXPECT_TRUE(OwnershipData({false, false}).data_of(n, false).empty());
}

TEST(Ownership, ANameWhoseContentsStayNeedsAnEntryOnlyForWhatChanged) {
  TreeNode o, n;
  o.path = n.path = "f";
  o.uid = n.uid = 1;
  o.attrs = {attribute("user.a", 1), attribute("user.b", 1)};
  n.attrs = o.attrs;
  const OwnershipData owners({true, true}), attrsOnly({false, true});
  EXPECT_FALSE(owners.differs(o, n));
  n.uid = 2;  // another owner: only with --owners
  EXPECT_TRUE(owners.differs(o, n));
  EXPECT_FALSE(attrsOnly.differs(o, n));
  n.attrs[1].value = {'x'};  // another value
  EXPECT_TRUE(attrsOnly.differs(o, n));
  n.attrs.pop_back();  // an attribute gone needs no entry: it cannot be removed, and is said so
  EXPECT_FALSE(attrsOnly.differs(o, n));
  EXPECT_EQ(builder::removed_attributes(o, n, false), std::vector<std::string>{"f (user.b)"});
  // A file written anew loses its capability and access ACL by itself.
  o.attrs = {attribute("security.capability", 20), attribute("system.posix_acl_access", 28), attribute("user.a", 1)};
  EXPECT_TRUE(builder::removed_attributes(o, n, true).empty());
  EXPECT_EQ(builder::removed_attributes(o, n, false).size(), 2u);
}
