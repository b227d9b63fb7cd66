// JSON strings that stay valid UTF-8 whatever the bytes of a name.
#include "builder/inspect/json.h"

#include <cstdio>

#include "platform/os2.h"

namespace builder {

// Turns text that may not be UTF-8 into JSON. The check and the escaping step through the bytes
// with the same platform_utf8_length, so they agree on what is invalid. A length of 0 marks a bad
// byte.
bool utf8_valid(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0, n = text.size(); i < n;) {
    size_t length = platform_utf8_length(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string json_string(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out = "\"";
  for (size_t i = 0, n = text.size(); i < n;) {
    unsigned char b = p[i];
    size_t length = platform_utf8_length(p + i, n - i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += char(b);
      i++;
    } else if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
      i++;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out + "\"";
}

std::string json_member(const std::string& field, const std::string& text) {
  // field goes in unescaped, so it must need no escaping.
  std::string s = "\"" + field + "\": " + json_string(text);
  if (utf8_valid(text)) return s;
  static const char HEX[] = "0123456789abcdef";
  s += ", \"" + field + "_bytes\": \"";
  // Unsigned, so that bytes from 0x80 index HEX correctly: 0xE9 gives "e9".
  for (unsigned char b : text) {
    s += HEX[b >> 4];
    s += HEX[b & 15];
  }
  return s + "\"";
}

}  // namespace builder
