// Extended attributes as the tests set and read them: raw values as the
// kernel keeps them (an ACL, a capability), without the acl and libcap
// tools.
#pragma once

#include <sys/xattr.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace attributes {

// The raw value of an ACL: version 2, then each entry's tag, permissions
// and id (little-endian).
inline std::string acl_value(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string v("\x02\x00\x00\x00", 4);
  for (const auto& e : entries) {
    const uint8_t b[8] = {uint8_t(e[0]), uint8_t(e[0] >> 8), uint8_t(e[1]), uint8_t(e[1] >> 8),
                          uint8_t(e[2]), uint8_t(e[2] >> 8), uint8_t(e[2] >> 16), uint8_t(e[2] >> 24)};
    v.append(reinterpret_cast<const char*>(b), 8);
  }
  return v;
}
// The ACL entries' tags, and the id of those that have none.
constexpr uint32_t USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, MASK = 0x10, OTHER = 0x20, NO_ID = 0xFFFFFFFF;
// cap_net_raw permitted and effective (a version 2 value).
inline const std::string CAP_NET_RAW("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                                     20);

// The value of attribute name of path (never through a link), or "(none)".
inline std::string attr(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("(none)") : std::string(value, size_t(n));
}

}  // namespace attributes
