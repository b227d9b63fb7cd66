// Where an update's extension bytes go, once compressed. The package stream
// of each update is decoded and compressed again, whole and with one class
// of extension content taken out (or its fields zeroed); the difference is
// what that class costs in the package as it stands, the neighbours it
// compresses against included.
//
//   extension_size_bench [--new DIR] [--compat FILE] UPDATE
//
// --new names the new tree, to tell the stamps of directories from those of
// files; --compat an update of the same trees in the base format alone, for
// its size. The percentages are of the package without the extension's
// entries (delta updates kept): what the extension adds.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builder/build.h"
#include "builder/inspect/inspect.h"
#include "lh5/encoder.h"
#include "package/extension.h"

namespace {

using Entries = std::vector<builder::InspectedEntry>;

// What a class takes out of the stream: whole entries, or bytes zeroed in
// place (offset within the entry's data, count).
struct Class {
  const char* name;
  std::function<bool(const builder::InspectedEntry&)> member;
  uint32_t zeroFrom = 0, zeroCount = 0;  // 0 count: the entries go whole
};

std::string name_of(const builder::InspectedEntry& e) {
  std::string s = e.record.newName;
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

size_t compressed(const std::vector<uint8_t>& s) {
  return lh5_compress(s.data(), s.size(), builder::BUILD_LEVEL_DEFAULT).size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string newDir, compat, path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--new" && i + 1 < argc) newDir = argv[++i];
    else if (a == "--compat" && i + 1 < argc) compat = argv[++i];
    else path = a;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: extension_size_bench [--new DIR] [--compat FILE] UPDATE\n");
    return 2;
  }
  builder::InspectedUpdate u;
  std::vector<uint8_t> stream;
  std::string error;
  if (!builder::inspect_update(path, &u, &stream, &error)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  uint64_t base = 0;
  if (!compat.empty()) {
    builder::InspectedUpdate c;
    if (!builder::inspect_update(compat, &c, nullptr, &error)) {
      std::fprintf(stderr, "%s: %s\n", compat.c_str(), error.c_str());
      return 1;
    }
    base = c.compressedSize + 12;
  }
  auto is_dir = [&](const builder::InspectedEntry& e) {
    if (newDir.empty()) return false;
    struct stat st;
    std::string p = newDir + "/" + name_of(e);
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto kind = [](const builder::InspectedEntry& e) { return e.record.type == ENT_EXTENSION ? e.extKind : 0; };
  const uint32_t digests = EXT_HEADER_SIZE + EXT_ATTR_SIZE, attrs = EXT_HEADER_SIZE + 2;
  std::vector<Class> classes = {
      {"file info, whole entries", [&](auto& e) { return kind(e) == EXT_FILE_INFO; }},
      {"  their digests (64 B each)", [&](auto& e) { return kind(e) == EXT_FILE_INFO; }, digests, 64},
      {"  their modes and times", [&](auto& e) { return kind(e) == EXT_FILE_INFO; }, attrs, 16},
      {"links", [&](auto& e) { return kind(e) == EXT_SYMLINK; }},
      {"stamps of directories", [&](auto& e) { return kind(e) == EXT_SET_INFO && is_dir(e); }},
      {"stamps of files", [&](auto& e) { return kind(e) == EXT_SET_INFO && !is_dir(e); }},
      {"stamp lists", [&](auto& e) { return kind(e) == EXT_STAMPS; }},
      {"all but deltas", [&](auto& e) { return kind(e) != 0 && kind(e) != EXT_DELTA; }},
  };
  const size_t full = compressed(stream);
  // The stream without the class: its compressed size.
  auto without = [&](const Class& c, size_t* count, size_t* raw) {
    std::vector<uint8_t> s(stream.begin(), stream.begin() + long(PACKAGE_HEADER_SIZE));
    *count = *raw = 0;
    for (const builder::InspectedEntry& e : u.entries) {
      const size_t start = e.position, end = e.position + ENTRY_RECORD_SIZE + e.dataSize;
      bool in = c.member(e);
      *count += in;
      if (in && c.zeroCount == 0) {
        *raw += end - start;
        continue;
      }
      size_t at = s.size();
      s.insert(s.end(), stream.begin() + long(start), stream.begin() + long(end));
      if (in && e.dataSize >= c.zeroFrom + c.zeroCount) {
        std::memset(s.data() + at + ENTRY_RECORD_SIZE + c.zeroFrom, 0, c.zeroCount);
        *raw += c.zeroCount;
      }
    }
    return compressed(s);
  };
  size_t count, raw;
  const size_t plain = without(classes.back(), &count, &raw);
  std::printf("%s: package %u B compressed (%zu B recompressed here); without the extension's entries %zu B: %+.2f%%",
              path.c_str(), u.compressedSize + 12, full, plain, 100.0 * (double(full) - double(plain)) / double(plain));
  if (base) std::printf("; --compat %llu B", (unsigned long long)base);
  std::printf("\n%-30s %7s %10s %10s %8s\n", "class", "entries", "raw B", "packed B", "of plain");
  for (const Class& c : classes) {
    size_t smaller = without(c, &count, &raw);
    if (count == 0) continue;
    long packed = long(full) - long(smaller);
    std::printf("%-30s %7zu %10zu %10ld %7.2f%%\n", c.name, count, raw, packed, 100.0 * double(packed) / double(plain));
  }
  return 0;
}
