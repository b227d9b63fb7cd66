// Build-time tool: compiles the engine's message texts into the message
// resource (type 256, id 256) that the engine decodes at start-up.
//
//   mkresource MESSAGES.txt OUTPUT.cpp
//
// The resource is laid out like an update package container: the 8-byte
// StreamHeader (compressed size T, decompressed size N), the T bytes of the
// -lh5- stream, and a 4-byte copy of T. The decompressed content is the
// MESSAGE_COUNT texts in index order, each ended by a NUL. The output file defines the
// platform's resource table with this one resource.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"  // the table's limits
#include "lh5/encoder.h"
#include "package/container.h"

namespace {

bool decode_line(const std::string& line, std::string* out, std::string* error) {
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (i + 1 >= line.size()) {
      *error = "a backslash ends the line";
      return false;
    }
    char n = line[++i];
    switch (n) {
      case 'r': out->push_back('\r'); break;
      case 'n': out->push_back('\n'); break;
      case 's': out->push_back(' '); break;
      case '\\': out->push_back('\\'); break;
      case 'x': {
        if (i + 2 >= line.size()) {
          *error = "\\x needs two hex digits";
          return false;
        }
        std::string hex = line.substr(i + 1, 2);
        char* end = nullptr;
        long v = std::strtol(hex.c_str(), &end, 16);
        if (hex.size() != 2 || *end != 0) {
          *error = "\\x needs two hex digits";
          return false;
        }
        out->push_back(char(v));
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + n;
        return false;
    }
  }
  if (out->find('\0') != std::string::npos) {
    *error = "a text holds a NUL";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mkresource MESSAGES.txt OUTPUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "mkresource: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string content;
  std::string line;
  int count = 0, lineNumber = 0;
  while (std::getline(in, line)) {
    lineNumber++;
    if (!line.empty() && line[0] == '#') continue;
    std::string text, error;
    if (!decode_line(line, &text, &error)) {
      std::fprintf(stderr, "mkresource: %s:%d: %s\n", argv[1], lineNumber, error.c_str());
      return 1;
    }
    content += text;
    content.push_back('\0');
    count++;
  }
  if (count != MESSAGE_COUNT) {
    std::fprintf(stderr, "mkresource: %s holds %d texts, not %d\n", argv[1], count, MESSAGE_COUNT);
    return 1;
  }
  if (content.size() > MESSAGE_AREA_SIZE) {
    std::fprintf(stderr, "mkresource: the texts take %zu bytes, more than the %zu the engine holds\n",
                 content.size(), size_t(MESSAGE_AREA_SIZE));
    return 1;
  }
  std::vector<uint8_t> packed = lh5_compress(reinterpret_cast<const uint8_t*>(content.data()),
                                             content.size(), LH5_LEVEL_MAX);
  std::vector<uint8_t> resource(STREAM_HEADER_SIZE);
  stream_header_format({uint32_t(packed.size()), uint32_t(content.size())}, resource.data());
  resource.insert(resource.end(), packed.begin(), packed.end());
  resource.resize(resource.size() + PACKAGE_TRAILER_SIZE);
  put_le32(resource.data() + resource.size() - PACKAGE_TRAILER_SIZE, uint32_t(packed.size()));
  if (resource.size() > MESSAGE_RESOURCE_MAX) {
    std::fprintf(stderr, "mkresource: the resource takes %zu bytes, more than %zu\n",
                 resource.size(), size_t(MESSAGE_RESOURCE_MAX));
    return 1;
  }
  std::ostringstream out;
  out << "// Made by tools/mkresource from engine/messages/messages.txt; do not edit.\n"
      << "#include \"platform/os2.h\"\n\n"
      << "static const unsigned char message_resource[" << resource.size() << "] = {";
  for (size_t i = 0; i < resource.size(); i++) {
    if (i % 16 == 0) out << "\n ";
    out << " " << unsigned(resource[i]) << ",";
  }
  out << "\n};\n\n"
      << "const ResourceEntry platform_resources[] = {\n"
      << "    {" << MESSAGE_RESOURCE_TYPE << ", " << MESSAGE_RESOURCE_ID
      << ", message_resource, sizeof message_resource},\n};\n"
      << "const ULONG platform_resource_count = 1;\n";
  std::ofstream o(argv[2], std::ios::binary);
  o << out.str();
  if (!o.good()) {
    std::fprintf(stderr, "mkresource: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
