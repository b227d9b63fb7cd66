// The owners, groups and extended attributes that an update records of the
// new tree's names: the data of their EXT_OWNERSHIP entries
// (docs/format-extension.md, kind 7), within the size the format gives one
// name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "builder/plan/tree.h"

namespace builder {

// What a package records of each name: the numeric owner and group
// (--owners), and the extended attributes (unless --no-xattrs).
struct OwnershipRules {
  bool owners = false;
  bool attributes = false;
};

class OwnershipData {
 public:
  explicit OwnershipData(OwnershipRules rules) : rules_(rules) {}
  // The EXT_OWNERSHIP data of n, with OWN_IN_PLACE when inPlace; empty when
  // the rules record nothing of it (no owner asked for and no attribute).
  // Attributes beyond one entry's 256 or OWN_DATA_MAX bytes are left out,
  // the ACLs and the capability kept first, and listed in leftOut.
  std::vector<uint8_t> data_of(const TreeNode& n, bool inPlace);
  // Whether a name whose contents stay must be given its owner or
  // attributes in place: what the rules record differs between o and n.
  // (An attribute only o has is not removed: see removed_attributes.)
  bool differs(const TreeNode& o, const TreeNode& n) const;
  // "path (name)" of every attribute left out, as data_of met them.
  std::vector<std::string> leftOut;

 private:
  // The builder's system's name of an id ("" when it has none or a longer
  // one than the format holds), looked up once.
  const std::string& user_name(uint32_t uid);
  const std::string& group_name(uint32_t gid);
  OwnershipRules rules_;
  std::map<uint32_t, std::string> users_, groups_;
};

// The attributes of o that n no longer has and that stay on the
// installation's name all the same: an update sets attributes and removes
// none, except, on a file it writes anew (rewritten), the capability, the
// IMA and EVM hashes and the access ACL (docs/format-extension.md §4a).
std::vector<std::string> removed_attributes(const TreeNode& o, const TreeNode& n, bool rewritten);

}  // namespace builder
