// The data of the EXT_OWNERSHIP entries of a build.
#include "builder/plan/ownership.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>

#include "package/extension.h"

namespace builder {

namespace {

// The attributes that say what a file may do or who may use it come first
// when not all fit: losing them changes what the file is, losing a tag does
// not.
int weight_of(const std::string& name) {
  if (name.compare(0, 17, "system.posix_acl_") == 0) return 0;
  if (name == "security.capability") return 1;
  return 2;
}

// What the engine drops of a file it writes anew, whatever the package says.
bool dropped_on_rewrite(const std::string& name) {
  return name == "security.capability" || name == "security.ima" || name == "security.evm" ||
         name == "system.posix_acl_access";
}

template <typename Lookup>
const std::string& cached_name(std::map<uint32_t, std::string>* cache, uint32_t id, Lookup lookup) {
  auto it = cache->find(id);
  if (it != cache->end()) return it->second;
  std::string name = lookup(id);
  if (name.size() > OWN_ID_NAME_MAX) name.clear();
  return cache->emplace(id, name).first->second;
}

}  // namespace

const std::string& OwnershipData::user_name(uint32_t uid) {
  return cached_name(&users_, uid, [](uint32_t id) {
    std::vector<char> buffer(16384);
    passwd entry, *found = nullptr;
    if (getpwuid_r(uid_t(id), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::string();
    return std::string(found->pw_name);
  });
}

const std::string& OwnershipData::group_name(uint32_t gid) {
  return cached_name(&groups_, gid, [](uint32_t id) {
    std::vector<char> buffer(16384);
    group entry, *found = nullptr;
    if (getgrgid_r(gid_t(id), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::string();
    return std::string(found->gr_name);
  });
}

std::vector<uint8_t> OwnershipData::data_of(const TreeNode& n, bool inPlace) {
  Ownership o{};
  o.flags = inPlace ? OWN_IN_PLACE : 0;
  std::string user, group;
  if (rules_.owners) {
    o.flags |= OWN_HAS_OWNER;
    o.uid = n.uid;
    o.gid = n.gid;
    user = user_name(n.uid);
    group = group_name(n.gid);
    o.userName = reinterpret_cast<const uint8_t*>(user.data());
    o.userNameLength = uint8_t(user.size());
    o.groupName = reinterpret_cast<const uint8_t*>(group.data());
    o.groupNameLength = uint8_t(group.size());
  }
  std::vector<const Attribute*> kept;
  if (rules_.attributes) {
    std::vector<const Attribute*> all;
    for (const Attribute& a : n.attrs) all.push_back(&a);
    std::stable_sort(all.begin(), all.end(),
                     [](const Attribute* a, const Attribute* b) { return weight_of(a->name) < weight_of(b->name); });
    uint32_t size = OWN_FIXED + o.userNameLength + o.groupNameLength + 2;
    for (const Attribute* a : all) {
      const uint32_t one = OWN_ATTR_HEAD + uint32_t(a->name.size()) + uint32_t(a->value.size());
      if (kept.size() == OWN_ATTRS_MAX || a->value.size() > OWN_ATTR_VALUE_MAX || size + one > OWN_DATA_MAX) {
        leftOut.push_back(n.path + " (" + a->name + ")");
        continue;
      }
      size += one;
      kept.push_back(a);
    }
    // In the order of their names, so that the same tree gives the same bytes.
    std::sort(kept.begin(), kept.end(), [](const Attribute* a, const Attribute* b) { return a->name < b->name; });
  }
  if (!rules_.owners && kept.empty()) return {};
  o.attrCount = uint16_t(kept.size());
  std::vector<uint8_t> out(OWN_FIXED + 2 * OWN_ID_NAME_MAX + 2);
  out.resize(ownership_format_head(o, out.data()));
  for (const Attribute* a : kept) {
    const size_t at = out.size();
    out.resize(at + OWN_ATTR_HEAD + a->name.size() + a->value.size());
    ownership_attr_format(a->name.c_str(), a->value.data(), uint32_t(a->value.size()), out.data() + at);
  }
  return out;
}

bool OwnershipData::differs(const TreeNode& o, const TreeNode& n) const {
  if (rules_.owners && (o.uid != n.uid || o.gid != n.gid)) return true;
  if (!rules_.attributes) return false;
  // Only what n has counts: an attribute of o alone stays either way.
  for (const Attribute& a : n.attrs)
    if (std::find(o.attrs.begin(), o.attrs.end(), a) == o.attrs.end()) return true;
  return false;
}

std::vector<std::string> removed_attributes(const TreeNode& o, const TreeNode& n, bool rewritten) {
  std::vector<std::string> out;
  for (const Attribute& a : o.attrs) {
    if (rewritten && dropped_on_rewrite(a.name)) continue;
    bool kept = std::any_of(n.attrs.begin(), n.attrs.end(), [&](const Attribute& b) { return b.name == a.name; });
    if (!kept) out.push_back(n.path + " (" + a.name + ")");
  }
  return out;
}

}  // namespace builder
