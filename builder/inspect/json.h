// JSON text for the builder's listings and the release manifest. Names are
// bytes as the file system or the package holds them, and need not be
// UTF-8; the JSON written is, always. The scheme is the engine's run report's
// (docs/run-report.md): each byte that is not part of a valid UTF-8 sequence
// reads as U+FFFD in the member itself, and a second member, the field's
// name with "_bytes" behind it, holds the exact bytes in lower-case hex. It
// is there only when the text is not UTF-8, so a reader that needs a name
// byte for byte takes "_bytes" when present, else the member.
#pragma once

#include <string>

namespace builder {

// A JSON string of text: quotes, backslashes and control characters
// escaped, each byte of an invalid UTF-8 sequence as U+FFFD.
std::string json_string(const std::string& text);

// Whether text is valid UTF-8 throughout.
bool utf8_valid(const std::string& text);

// "field": "text", and , "field_bytes": "hex" behind it when text is not
// UTF-8.
std::string json_member(const std::string& field, const std::string& text);

}  // namespace builder
