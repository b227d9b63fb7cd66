// The listing of extension entries and the check of the package digest, for `inspect`.
#include "builder/inspect/extension_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "builder/inspect/inspect.h"
#include "builder/io/files.h"
#include "builder/writer/update_file.h"
#include "digest/sha256.h"
#include "package/extension.h"
#include "package/image.h"
#include "package/large.h"

namespace builder {

namespace {

// Each snprintf writes two hex digits and a terminator, so a step overwrites the terminator of the
// one before it and the last one ends the string; that is what the extra byte of buf is for. A
// byte of 10 comes out as "0a", so the text is twice the digest size whatever the bytes are.
std::string hex_digest(const uint8_t* d) {
  char buf[2 * SHA256_DIGEST_SIZE + 1];
  for (uint32_t i = 0; i < SHA256_DIGEST_SIZE; i++) std::snprintf(buf + 2 * i, 3, "%02x", d[i]);
  return buf;
}

// A time as UTC with its nanoseconds: 2024-05-01T12:00:00.123456789Z.
std::string utc_text(int64_t seconds, uint32_t nanoseconds) {
  time_t t = time_t(seconds);
  struct tm tm;
  char buf[64];
  // gmtime_r fails when the year does not fit struct tm; the bare seconds are then given, as "N"
  // followed by "s", without the nanoseconds.
  if (!gmtime_r(&t, &tm)) return std::to_string(seconds) + "s";
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime returns the length without its terminator, so the fraction starts right on it. The
  // padding to nine digits keeps the value right: 5 nanoseconds must read ".000000005", not ".5".
  std::snprintf(buf + n, sizeof buf - n, ".%09uZ", nanoseconds);
  return buf;
}

// Octal with at least four digits: a mode of 420 gives "0644", and one with the setuid bit gives
// "4755".
std::string mode_text(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// The owner and attributes of an EXT_OWNERSHIP entry, in the words of
// extension_text or as JSON members; "" when the data breaks a rule.
std::string ownership_text(const uint8_t* data, size_t size, bool json) {
  Ownership o;
  // The size is bounded before it is narrowed to 32 bits, so an oversized entry cannot pass as a
  // short one.
  if (size > OWN_DATA_MAX || !ownership_parse(data, uint32_t(size), &o)) return "";
  auto name = [](const uint8_t* p, uint8_t n) { return std::string(reinterpret_cast<const char*>(p), n); };
  std::string s;
  const bool inPlace = o.flags & OWN_IN_PLACE;
  if (json) {
    // The JSON form starts with a comma because extension_json puts it straight behind the "kind"
    // member; the caller also writes the closing brace.
    s += std::string(", \"inPlace\": ") + (inPlace ? "true" : "false");
    if (o.flags & OWN_HAS_OWNER)
      s += ", \"uid\": " + std::to_string(o.uid) + ", \"gid\": " + std::to_string(o.gid) + ", " +
           json_member("user", name(o.userName, o.userNameLength)) + ", " +
           json_member("group", name(o.groupName, o.groupNameLength));
    s += ", \"attributes\": [";
  } else {
    s = inPlace ? "owner and attributes of the name as it stands: " : "owner and attributes of the next entry: ";
    if (o.flags & OWN_HAS_OWNER) {
      // A name of length 0 means that only the number is known: "root (0)" with a name, "0"
      // without.
      auto one = [&](const uint8_t* p, uint8_t n, uint32_t id) {
        return (n ? name(p, n) + " (" + std::to_string(id) + ")" : std::to_string(id));
      };
      s += "owner " + one(o.userName, o.userNameLength, o.uid) + ", group " +
           one(o.groupName, o.groupNameLength, o.gid);
    } else {
      s += "owner and group of what it replaces or of its directory";
    }
    s += ", " + std::to_string(o.attrCount) + (o.attrCount == 1 ? " attribute" : " attributes");
  }
  const uint8_t* p = o.attrs;
  OwnershipAttr a;
  // own_attr_next moves p past one attribute and fills a. The loop stops at attrCount or at the
  // first attribute it does not take, whichever comes first, while the count in the text above
  // comes from attrCount alone.
  for (uint32_t k = 0; k < o.attrCount && own_attr_next(&p, o.attrs + o.attrsSize, &a); k++) {
    if (json)
      s += std::string(k ? ", " : "") + "{" + json_member("name", a.name) + ", \"size\": " +
           std::to_string(a.valueSize) + "}";
    else
      s += "\n     " + std::string(a.name) + ", " + std::to_string(a.valueSize) + " bytes";
  }
  return json ? s + "]" : s;
}

}  // namespace

// Sorts the bytes between the engine's image and the package header into three outcomes: no gap,
// which leaves present and problem untouched; a gap that is no digest block, which sets only
// problem; and a digest block, which sets present and then intact by hashing the file again. The
// caller must look at problem to tell the first two apart.
PackageDigest package_digest_of(int fd, uint64_t headerOffset) {
  PackageDigest d;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    d.problem = std::string("cannot read: ") + std::strerror(errno);
    return d;
  }
  PackageGapFound found;
  PackageGap gap = package_gap_read(uint64_t(st.st_size), headerOffset, pread_at(fd), &found);
  // Set ahead of the returns below, so the end of the image is known for every outcome except a
  // failed fstat.
  d.imageEnd = found.imageEnd;
  if (gap == GAP_NONE) {
    return d;  // no block: a package of the base format
  }
  if (gap != GAP_DIGEST_BLOCK) {
    d.problem = package_gap_text(gap);
    // This case gets its own message because the size of the gap helps to find its cause: a header
    // at 5000 behind an image that ends at 4900 reports 100 bytes.
    if (gap == GAP_NOT_A_BLOCK)
      d.problem = "the " + std::to_string(headerOffset - found.imageEnd) +
                  " bytes between the engine and the package are not a digest block";
    return d;
  }
  d.present = true;
  uint8_t digest[SHA256_DIGEST_SIZE];
  bool read = package_digest(fd, headerOffset, found.block, digest);
  // The stored digest lies in the block right behind the bytes that the digest covers. The test of
  // read comes first because digest may hold nothing when the hashing failed; such a failure
  // counts as not intact too.
  d.intact = read && sha256_equal(digest, found.block + DIGEST_BLOCK_COVERED);
  if (!d.intact) d.problem = "the package digest does not match: the update file is damaged";
  return d;
}

// Tries the forms in turn: first the kinds told by the byte at offset 5, then the sizes entry, and
// last whatever extension_parse takes. For long names and deltas only that byte is looked at, so
// their text says nothing about whether the rest is well formed. Ownership data that breaks a rule
// falls through to the later parsers.
std::string extension_text(const uint8_t* data, size_t size) {
  if (size >= EXT_HEADER_SIZE && data[5] == EXT_LONG_NAMES) return "the names of the next entry, longer than a record holds";
  if (size >= EXT_HEADER_SIZE && data[5] == EXT_DELTA) return "delta update";
  if (size >= EXT_HEADER_SIZE && data[5] == EXT_DELTA_ADD) return "new file made by a delta";
  if (size >= EXT_HEADER_SIZE && data[5] == EXT_OWNERSHIP) {
    std::string s = ownership_text(data, size, false);
    if (!s.empty()) return s;
  }
  if (LargeSizes s; large_sizes_parse(data, uint32_t(size), &s))
    return "sizes of the next entry: old " + std::to_string(s.oldSize) + " bytes, new " + std::to_string(s.newSize) +
           " bytes, data " + std::to_string(s.dataSize) + " bytes";
  ExtensionData x;
  if (size > EXT_DATA_MAX || !extension_parse(data, uint32_t(size), &x))
    return "(not a valid extension entry, " + std::to_string(size) + " bytes)";
  // A function rather than one string, since a stamps entry holds a mode and time for each name.
  // With neither flag set it gives "".
  auto attrs_of = [](const ExtensionData& a) {
    std::string t;
    if (a.flags & EXT_HAS_MODE) t += "mode " + mode_text(a.mode);
    if ((a.flags & EXT_HAS_MODE) && (a.flags & EXT_HAS_TIME)) t += ", ";
    if (a.flags & EXT_HAS_TIME) t += "time " + utc_text(a.mtimeSeconds, a.mtimeNanoseconds);
    return t;
  };
  std::string attrs = attrs_of(x);
  if (x.kind == EXT_EXCLUDES) {
    std::string s = "left out of the update:";
    for (const std::string& p : excluded_patterns(x)) s += " " + p;
    return s;
  }
  if (x.kind == EXT_STAMPS) {
    std::string s = "set the modes and times of " + std::to_string(x.stampCount) + " names:";
    StampReader r;
    ExtensionData one;
    stamps_begin(x, &r);
    // Any result other than 1 ends the list, so fewer names than stampCount may follow the
    // heading. An empty name is shown as ".".
    while (stamps_next(&r, &one) == 1)
      s += "\n     " + std::string(r.nameLength ? r.name : ".") + ": " + attrs_of(one);
    return s;
  }
  switch (x.kind) {
    case EXT_PACKAGE_OPTIONS:
      return std::string("package options: names ") +
             (x.options & PKG_OPTION_EXACT_NAMES ? "exact" : "without regard to case") +
             (x.options & PKG_OPTION_NO_UNDO ? ", no undo" : "");
    case EXT_FILE_INFO: {
      std::string s = "file info of the next entry: " + attrs;
      if (x.flags & EXT_CONFIG_FILE) s += ", a configuration file";
      if (x.flags & EXT_HAS_OLD_DIGEST) s += "\n     old sha256 " + hex_digest(x.oldDigest);
      if (x.flags & EXT_HAS_NEW_DIGEST) s += "\n     new sha256 " + hex_digest(x.newDigest);
      if (x.flags & EXT_SPARSE) s += "\n     written with holes where whole blocks are zeros";
      return s;
    }
    // The flags of a hard link have meanings of their own, so attrs is not used here. The new
    // digest is printed in every case, the old one only when its flag is set.
    case EXT_HARDLINK: {
      const std::string names = std::to_string(x.linkNames) + (x.linkNames == 1 ? " name" : " names");
      return (x.flags & HARDLINK_SEPARATE ? "a file of its own, of " + names + " (copied where it has more)"
                                          : "hard link to " + std::string(x.target) + ", a file of " + names) +
             ", " + std::to_string(x.linkSize) + " bytes\n     sha256 " + hex_digest(x.newDigest) +
             (x.flags & HARDLINK_HAS_OLD_DIGEST ? "\n     replaces the old version, sha256 " + hex_digest(x.oldDigest) : "");
    }
    case EXT_SYMLINK: return std::string("symbolic link -> ") + x.target + ", " + attrs;
    case EXT_SPECIAL:
      // A FIFO returns before the device numbers, which mean nothing for it.
      if (x.specialType == SPECIAL_FIFO) return "FIFO, " + attrs;
      return std::string(x.specialType == SPECIAL_CHAR ? "character" : "block") + " device " +
             std::to_string(x.devMajor) + "," + std::to_string(x.devMinor) + ", " + attrs;
    default: return "set " + attrs;
  }
}

// The patterns are packed as a length byte followed by that many bytes. With the bytes 3, "a.o",
// 1, "b" and a patternsSize of 6, the loop reads at 0 and 4 and stops at 6. Lengths are not
// compared with patternsSize here, so the list must come from a successful extension_parse, as it
// does in both callers in this file.
std::vector<std::string> excluded_patterns(const ExtensionData& list) {
  std::vector<std::string> out;
  for (uint32_t at = 0; at < list.patternsSize; at += 1u + list.patterns[at]) {
    const uint8_t* p = list.patterns + at + 1;
    out.emplace_back(p, p + list.patterns[at]);
  }
  return out;
}

// Returns one "ext" member with a leading comma, to be appended to a JSON object that already has
// a member. Data that cannot be parsed gives null, so the member is there in every case. The order
// of the tests follows extension_text, and a kind added to one needs its place in the other.
std::string extension_json(const uint8_t* data, size_t size) {
  if (size >= EXT_HEADER_SIZE && data[5] == EXT_LONG_NAMES) return ", \"ext\": {\"kind\": \"long-names\"}";
  if (size >= EXT_HEADER_SIZE && data[5] == EXT_DELTA) return ", \"ext\": {\"kind\": \"delta\"}";
  if (size >= EXT_HEADER_SIZE && data[5] == EXT_DELTA_ADD) return ", \"ext\": {\"kind\": \"delta-add\"}";
  if (size >= EXT_HEADER_SIZE && data[5] == EXT_OWNERSHIP) {
    std::string s = ownership_text(data, size, true);
    // Unlike the text form, a broken ownership entry ends here as null and is not offered to the
    // other parsers.
    return s.empty() ? ", \"ext\": null" : ", \"ext\": {\"kind\": \"ownership\"" + s + "}";
  }
  if (LargeSizes s; large_sizes_parse(data, uint32_t(size), &s))
    return ", \"ext\": {\"kind\": \"sizes\", \"oldSize\": " + std::to_string(s.oldSize) +
           ", \"newSize\": " + std::to_string(s.newSize) + ", \"dataSize\": " + std::to_string(s.dataSize) + "}";
  ExtensionData x;
  if (size > EXT_DATA_MAX || !extension_parse(data, uint32_t(size), &x)) return ", \"ext\": null";
  // A name for every kind extension_parse takes (EXT_DELTA, EXT_DELTA_ADD
  // and EXT_OWNERSHIP are taken above).
  static const char* const kinds[] = {"", "file-info", "symlink", "set-info", "delta", "stamps", "delta-add",
                                      "ownership", "special", "hard-link", "", "", "excludes"};
  // Handled ahead of the table of names, which has no entry for this kind.
  if (x.kind == EXT_PACKAGE_OPTIONS)
    return std::string(", \"ext\": {\"kind\": \"options\", \"namesExact\": ") +
           (x.options & PKG_OPTION_EXACT_NAMES ? "true" : "false") + ", \"noUndo\": " +
           (x.options & PKG_OPTION_NO_UNDO ? "true" : "false") + "}";
  // Keeps the index inside the table, whose 13 entries cover kinds 0 to 12. A new kind needs its
  // name at exactly its own number.
  if (x.kind >= sizeof kinds / sizeof kinds[0]) return ", \"ext\": null";
  // The object stays open from here on: each return below must add the closing brace, and the
  // lists their bracket as well.
  std::string s = ", \"ext\": {\"kind\": \"" + std::string(kinds[x.kind]) + "\"";
  // Each member brings its own leading comma, so the result can follow any member already written.
  // The mode is a decimal number, as JSON has no octal: 0644 becomes 420.
  auto attrs_of = [](const ExtensionData& a) {
    std::string t;
    if (a.flags & EXT_HAS_MODE) t += ", \"mode\": " + std::to_string(a.mode);
    if (a.flags & EXT_HAS_TIME)
      t += ", \"mtime\": " + std::to_string(a.mtimeSeconds) + ", \"mtimeNsec\": " +
           std::to_string(a.mtimeNanoseconds) + ", \"mtimeUtc\": \"" +
           utc_text(a.mtimeSeconds, a.mtimeNanoseconds) + "\"";
    return t;
  };
  if (x.kind == EXT_STAMPS) {
    s += ", \"stamps\": [";
    StampReader r;
    ExtensionData one;
    stamps_begin(x, &r);
    // The flag is cleared in the loop's step, after the body, so the first stamp goes without a
    // separator. An empty name stays empty here, where the text form shows ".".
    for (bool first = true; stamps_next(&r, &one) == 1; first = false)
      s += std::string(first ? "" : ", ") + "{" + json_member("name", r.name) + attrs_of(one) + "}";
    return s + "]}";
  }
  if (x.kind == EXT_EXCLUDES) {
    s += ", \"patterns\": [";
    bool first = true;
    for (const std::string& p : excluded_patterns(x)) {
      s += (first ? "" : ", ") + json_string(p);
      first = false;
    }
    return s + "]}";
  }
  // A hard link has no attributes: its flags are its own.
  if (x.kind == EXT_HARDLINK)
    return s + ", " + json_member("first", x.target) + ", \"names\": " + std::to_string(x.linkNames) +
           ", \"size\": " + std::to_string(x.linkSize) + ", \"sha256\": \"" + hex_digest(x.newDigest) +
           "\", \"separate\": " + (x.flags & HARDLINK_SEPARATE ? "true" : "false") +
           (x.flags & HARDLINK_HAS_OLD_DIGEST ? ", \"oldSha256\": \"" + hex_digest(x.oldDigest) + "\"" : "") + "}";
  s += attrs_of(x);
  if (x.flags & EXT_CONFIG_FILE) s += ", \"configFile\": true";
  if (x.flags & EXT_HAS_OLD_DIGEST) s += ", \"oldSha256\": \"" + hex_digest(x.oldDigest) + "\"";
  if (x.flags & EXT_HAS_NEW_DIGEST) s += ", \"newSha256\": \"" + hex_digest(x.newDigest) + "\"";
  if (x.kind == EXT_SYMLINK) s += ", " + json_member("target", x.target);
  // The kind is tested along with the flag, so the bit is reported for file info alone and ignored
  // in other kinds.
  if (x.kind == EXT_FILE_INFO && (x.flags & EXT_SPARSE)) s += ", \"sparse\": true";
  if (x.kind == EXT_SPECIAL) {
    static const char* const types[] = {"", "fifo", "character", "block"};
    // The type number indexes the names directly, with 0 left blank. The device numbers are
    // written for a FIFO too, so all special entries have the same members.
    s += std::string(", \"type\": \"") + types[x.specialType] + "\", \"major\": " + std::to_string(x.devMajor) +
         ", \"minor\": " + std::to_string(x.devMinor);
  }
  return s + "}";
}

}  // namespace builder
