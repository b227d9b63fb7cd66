// Our extension of the package format (docs/format-extension.md): the digest
// block between the engine's image and the StreamHeader, and the entries of
// type ENT_EXTENSION that carry file digests, symbolic links, modes and exact
// times. A reader of the base format skips both: the block lies where any
// bytes may, and ENT_EXTENSION is a type whose data is skipped whole.
//
// Plain C-style code over <stdint.h> and <string.h>: the engine and the
// builder share it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "digest/sha256.h"
#include "package/fields.h"
#include "package/records.h"

// --- The digest block ------------------------------------------------------
constexpr uint32_t DIGEST_BLOCK_SIZE = 48;
constexpr uint32_t DIGEST_BLOCK_COVERED = 16;  // the fields the digest covers too
constexpr uint8_t DIGEST_BLOCK_MAGIC[8] = {'P', 'R', 'V', 'N', 'D', 'G', 'S', 'T'};
// Version 2 blocks cover the engine's image too; version 1 blocks, written
// by the first builders, only what follows the image.
constexpr uint8_t DIGEST_BLOCK_VERSION = 2;
constexpr uint8_t DIGEST_BLOCK_VERSION_PACKAGE_ONLY = 1;
constexpr uint8_t DIGEST_ALGORITHM_SHA256 = 1;

// The first 16 bytes of a block as this builder writes them.
inline void digest_block_fields(uint8_t* b) {
  memcpy(b, DIGEST_BLOCK_MAGIC, sizeof DIGEST_BLOCK_MAGIC);
  b[8] = DIGEST_BLOCK_VERSION;
  b[9] = DIGEST_ALGORITHM_SHA256;
  b[10] = b[11] = 0;
  b[12] = uint8_t(DIGEST_BLOCK_SIZE);
  b[13] = b[14] = b[15] = 0;
}
// Whether the 16 leading bytes are those of a version 1 or 2 SHA-256 block.
inline bool digest_block_valid(const uint8_t* b) {
  uint8_t expected[DIGEST_BLOCK_COVERED];
  digest_block_fields(expected);
  if (b[8] == DIGEST_BLOCK_VERSION_PACKAGE_ONLY) expected[8] = DIGEST_BLOCK_VERSION_PACKAGE_ONLY;
  return memcmp(b, expected, sizeof expected) == 0;
}
// Whether a valid block's digest covers the engine's image in front of it.
inline bool digest_block_covers_image(const uint8_t* b) { return b[8] >= DIGEST_BLOCK_VERSION; }

// --- Extension entries -----------------------------------------------------------
constexpr uint8_t ENT_EXTENSION = 0xE7;
constexpr uint8_t EXT_MAGIC[4] = {'P', 'R', 'V', 'X'};
constexpr uint8_t EXT_VERSION = 1;
constexpr uint8_t EXT_FILE_INFO = 1;  // digests, mode and time of the next entry's file
constexpr uint8_t EXT_SYMLINK = 2;    // a symbolic link made or replaced
constexpr uint8_t EXT_SET_INFO = 3;   // mode and time of an existing file or directory
constexpr uint8_t EXT_DELTA = 4;      // a delta update (package/delta.h, docs/format-delta.md)
constexpr uint8_t EXT_STAMPS = 5;     // modes and times of many existing files and directories
constexpr uint8_t EXT_DELTA_ADD = 6;  // a new file made by a delta from other old files (the same)
constexpr uint8_t EXT_OWNERSHIP = 7;  // owner, group and extended attributes of a name (below)
constexpr uint8_t EXT_SPECIAL = 8;    // a FIFO or a device node made or replaced
constexpr uint8_t EXT_HARDLINK = 9;   // another name of a file of the update (a hard link)
constexpr uint8_t EXT_LONG_NAMES = 10;       // the names of the next entry, longer than its record holds
constexpr uint8_t EXT_EXCLUDES = 12;  // the patterns the vendor left out of the update, for people
constexpr uint8_t EXT_PACKAGE_OPTIONS = 13;  // options of the whole package (below)

constexpr uint16_t EXT_HAS_MODE = 0x0001;
constexpr uint16_t EXT_HAS_TIME = 0x0002;
constexpr uint16_t EXT_HAS_OLD_DIGEST = 0x0004;
constexpr uint16_t EXT_HAS_NEW_DIGEST = 0x0008;
// Only on an EXT_FILE_INFO in front of an add: the file is a configuration
// file, whose user's changes win (docs/format-extension.md, section 3).
constexpr uint16_t EXT_CONFIG_FILE = 0x0010;
// EXT_FILE_INFO of a file written (an update or an add, of either form):
// the new tree holds the file with holes, and the engine leaves a hole
// wherever a whole block of the file is zeros.
constexpr uint16_t EXT_SPARSE = 0x0020;
constexpr uint16_t EXT_KNOWN_FLAGS = 0x003F;
constexpr uint32_t EXT_MODE_BITS = 07777;
constexpr uint32_t EXT_NANOSECONDS = 1000000000;

constexpr uint32_t EXT_HEADER_SIZE = 6;    // magic, version, kind
constexpr uint32_t EXT_ATTR_SIZE = 18;   // flags, mode, seconds, nanoseconds
constexpr uint32_t EXT_FILE_INFO_SIZE = EXT_HEADER_SIZE + EXT_ATTR_SIZE + 2 * SHA256_DIGEST_SIZE;
constexpr uint32_t EXT_SET_INFO_SIZE = EXT_HEADER_SIZE + EXT_ATTR_SIZE;
constexpr uint32_t EXT_SYMLINK_FIXED = EXT_HEADER_SIZE + EXT_ATTR_SIZE + 2;
constexpr uint32_t EXT_LINK_TARGET_MAX = 4095;  // a target of PATH_MAX with its NUL
// The data of a list of stamps (below) is at most that of the longest link.
constexpr uint32_t EXT_STAMPS_DATA_MAX = EXT_SYMLINK_FIXED + EXT_LINK_TARGET_MAX;

// EXT_SPECIAL: behind the attributes (the mode required, a time optional),
// the node's type and its device numbers, 0 for a FIFO. The numbers are
// those Linux holds in a node (12 bits of major, 20 of minor): a larger one
// would be cut short by the system call, a node other than the vendor's.
constexpr uint8_t SPECIAL_FIFO = 1;
constexpr uint8_t SPECIAL_CHAR = 2;   // a character device
constexpr uint8_t SPECIAL_BLOCK = 3;  // a block device
constexpr uint32_t EXT_SPECIAL_SIZE = EXT_HEADER_SIZE + EXT_ATTR_SIZE + 1 + 4 + 4;
constexpr uint32_t SPECIAL_MAJOR_MAX = 0xFFF;
constexpr uint32_t SPECIAL_MINOR_MAX = 0xFFFFF;

// EXT_HARDLINK: behind the head, its flags (below), the names the new tree
// gives the file, the size and the SHA-256 of the file, the SHA-256 of the
// version it replaces (zero without HARDLINK_HAS_OLD_DIGEST), and the name (engine form) of the file's first
// name, which an entry before it wrote or which the update leaves as it
// is. The engine links newName to the file under that name only when that
// file has this size and digest, so a link never reaches another file
// than the vendor's, and a link whose first name failed fails with it.
constexpr uint32_t EXT_HARDLINK_FIXED = EXT_HEADER_SIZE + 2 + 4 + 8 + 2 * SHA256_DIGEST_SIZE + 2;
// HARDLINK_SEPARATE: newName, which is its own first name, is to be a file
// of its own group: where its file has more names than the new tree gives
// it (a group the new tree splits), it gets a copy of it.
constexpr uint16_t HARDLINK_SEPARATE = 0x0001;
// HARDLINK_HAS_OLD_DIGEST: oldDigest is the SHA-256 of the version the old
// tree has under newName, which the link replaces as the vendor's; any
// other file there (but the file's new content) is the user's, kept beside.
// Without it, every such file is.
constexpr uint16_t HARDLINK_HAS_OLD_DIGEST = 0x0002;
// The largest data of the kinds the engine holds whole (all but
// EXT_OWNERSHIP and the deltas): a hard link of the longest name.
constexpr uint32_t EXT_DATA_MAX = EXT_HARDLINK_FIXED + EXT_LINK_TARGET_MAX;
static_assert(EXT_DATA_MAX >= EXT_STAMPS_DATA_MAX);

// EXT_STAMPS: a list of stamps, each a name and its mode, its time or both.
// Names share their start with the one before, times are differences from
// the one before: a list of directories deepest first costs a few bytes a
// stamp. Its data is at most EXT_STAMPS_DATA_MAX bytes; a longer list
// goes in several entries.
constexpr uint32_t EXT_STAMPS_FIXED = EXT_HEADER_SIZE + 2;  // header and the count
constexpr uint32_t EXT_VARINT_MAX = LEB128_MAX_BYTES;       // varints of 64 bits
constexpr uint32_t EXT_STAMP_MAX = 3 + (NAME_FIELD_SIZE - 1) + 2 + 2 * EXT_VARINT_MAX;

// EXT_EXCLUDES: the patterns of names that the builder left out of both
// trees (--exclude), each a length byte and its bytes, for a check and
// inspect to show; nothing of it is carried out. At most EXT_DATA_MAX.
constexpr uint32_t EXT_EXCLUDES_FIXED = EXT_HEADER_SIZE + 2;  // header and the count

// --- EXT_PACKAGE_OPTIONS ------------------------------------------------------
// Options that hold for the whole package: behind the 6-byte head one flag
// word (32 bits). At most one such entry, and it is the package's first
// extension entry, so that a reader knows them before it acts on any other.
// A bit that is not defined here is damage: a reader would not do what the
// writer asked.
constexpr uint32_t PKG_OPTION_EXACT_NAMES = 0x00000001;  // names compare byte for byte
constexpr uint32_t PKG_OPTION_NO_UNDO = 0x00000002;      // the engine keeps no way back
constexpr uint32_t PKG_OPTIONS_KNOWN = PKG_OPTION_EXACT_NAMES | PKG_OPTION_NO_UNDO;
constexpr uint32_t EXT_PACKAGE_OPTIONS_SIZE = EXT_HEADER_SIZE + 4;

inline bool package_options_parse(const uint8_t* d, uint32_t size, uint32_t* options) {
  if (size != EXT_PACKAGE_OPTIONS_SIZE || memcmp(d, EXT_MAGIC, 4) != 0 || d[4] != EXT_VERSION ||
      d[5] != EXT_PACKAGE_OPTIONS)
    return false;
  *options = get_le32(d + EXT_HEADER_SIZE);
  return (*options & ~PKG_OPTIONS_KNOWN) == 0;
}

// Writes the entry's data; returns its size.
inline uint32_t package_options_format(uint32_t options, uint8_t* d) {
  memcpy(d, EXT_MAGIC, 4);
  d[4] = EXT_VERSION;
  d[5] = EXT_PACKAGE_OPTIONS;
  put_le32(d + EXT_HEADER_SIZE, options);
  return EXT_PACKAGE_OPTIONS_SIZE;
}

// EXT_LONG_NAMES: the three names of the entry right behind it, when one of
// them is longer than 127 bytes. Behind the head, the three lengths (2
// bytes each: oldName, backupName, newName, 0 to 4095), then the names in
// that order, no NUL; at least one longer than 127. The entry behind has
// all three name fields empty: a reader of the base format finds no name
// there to write or delete, and never a name cut short.
constexpr uint32_t EXT_LONG_NAMES_FIXED = EXT_HEADER_SIZE + 3 * 2;
constexpr uint32_t EXT_LONG_NAMES_MAX = EXT_LONG_NAMES_FIXED + 3 * (NAME_SIZE_MAX - 1);

// The data of an EXT_LONG_NAMES entry for e's names into out (room for
// EXT_LONG_NAMES_MAX bytes); returns its size.
inline uint32_t long_names_format(const EntryRecord& e, uint8_t* out) {
  memcpy(out, EXT_MAGIC, 4);
  out[4] = EXT_VERSION;
  out[5] = EXT_LONG_NAMES;
  uint8_t* q = out + EXT_LONG_NAMES_FIXED;
  const char* names[3] = {e.oldName, e.backupName, e.newName};
  for (int i = 0; i < 3; i++) {
    const uint32_t n = uint32_t(strlen(names[i]));
    put_le16(out + EXT_HEADER_SIZE + 2 * i, uint16_t(n));
    memcpy(q, names[i], n);
    q += n;
  }
  return uint32_t(q - out);
}

// Parses an EXT_LONG_NAMES entry's data into the three names of *names
// (NUL-terminated); false for data that breaks a rule: magic, version, a
// length above 4095, lengths that do not add up to the data, a NUL in a
// name, no name longer than a record holds.
inline bool long_names_parse(const uint8_t* d, uint32_t size, EntryRecord* names) {
  if (size < EXT_LONG_NAMES_FIXED || memcmp(d, EXT_MAGIC, 4) != 0 || d[4] != EXT_VERSION || d[5] != EXT_LONG_NAMES)
    return false;
  char* fields[3] = {names->oldName, names->backupName, names->newName};
  uint32_t at = EXT_LONG_NAMES_FIXED, longest = 0;
  for (int i = 0; i < 3; i++) {
    const uint32_t n = get_le16(d + EXT_HEADER_SIZE + 2 * i);
    if (n > NAME_SIZE_MAX - 1 || size - at < n || memchr(d + at, 0, n) != nullptr) return false;
    memcpy(fields[i], d + at, n);
    fields[i][n] = 0;
    at += n;
    if (n > longest) longest = n;
  }
  return at == size && longest > NAME_FIELD_SIZE - 1;
}

// Gives the record read behind an EXT_LONG_NAMES entry its names; false
// when one of its fields is not empty (a record of two minds).
inline bool long_names_apply(const EntryRecord& names, EntryRecord* e) {
  if (e->oldName[0] != 0 || e->backupName[0] != 0 || e->newName[0] != 0) return false;
  memcpy(e->oldName, names.oldName, strlen(names.oldName) + 1);
  memcpy(e->backupName, names.backupName, strlen(names.backupName) + 1);
  memcpy(e->newName, names.newName, strlen(names.newName) + 1);
  return true;
}

// One extension entry's data, parsed.
struct ExtensionData {
  uint8_t kind;             // EXT_*
  uint16_t flags;           // EXT_HAS_*
  uint32_t mode;            // permission bits
  int64_t mtimeSeconds;     // seconds since 1970-01-01 UTC
  uint32_t mtimeNanoseconds;
  uint8_t oldDigest[SHA256_DIGEST_SIZE];
  uint8_t newDigest[SHA256_DIGEST_SIZE];
  uint16_t targetLength;    // EXT_SYMLINK
  char target[EXT_LINK_TARGET_MAX + 1];  // EXT_SYMLINK, NUL-terminated
  const uint8_t* stamps;    // EXT_STAMPS: the list behind the count, in the parsed data
  uint32_t stampsSize;      // its bytes
  uint16_t stampCount;
  uint8_t specialType;      // EXT_SPECIAL: SPECIAL_*
  uint32_t devMajor;        // EXT_SPECIAL: device numbers (0 for a FIFO)
  uint32_t devMinor;
  const uint8_t* patterns;  // EXT_EXCLUDES: the list behind the count, in the parsed data
  uint32_t patternsSize;    // its bytes
  uint16_t patternCount;
  uint32_t options;         // EXT_PACKAGE_OPTIONS: PKG_OPTION_* bits
  uint64_t linkSize;        // EXT_HARDLINK: the file's size (its digest in newDigest, its
                            // first name in target)
  uint32_t linkNames;       // EXT_HARDLINK: the names the new tree gives the file
};

// Reads the stamps of an EXT_STAMPS list one by one.
struct StampReader {
  const uint8_t* p;
  const uint8_t* end;
  uint32_t left;                // stamps still to read
  char name[NAME_FIELD_SIZE];   // the last stamp's name, NUL-terminated
  uint32_t nameLength;
  int64_t seconds;              // the last time read; 0 before the first
};

inline void stamps_begin(const ExtensionData& list, StampReader* r) {
  r->p = list.stamps;
  r->end = list.stamps + list.stampsSize;
  r->left = list.stampCount;
  r->name[0] = 0;
  r->nameLength = 0;
  r->seconds = 0;
}

// The next stamp: its name in r->name, its mode and time in *info (kind
// EXT_SET_INFO). 1 for a stamp, 0 behind the last one when the list ends
// exactly there, -1 for a stamp that breaks a rule: flags unknown or none,
// a shared start longer than the name before, a name of more than 127 bytes
// or holding a NUL, a mode or nanoseconds out of range, a varint that runs
// past the list or past 64 bits, bytes behind the last stamp.
inline int stamps_next(StampReader* r, ExtensionData* info) {
  if (r->left == 0) return r->p == r->end ? 0 : -1;
  if (r->end - r->p < 3) return -1;
  const uint8_t flags = r->p[0], shared = r->p[1], suffix = r->p[2];
  r->p += 3;
  if ((flags & ~(EXT_HAS_MODE | EXT_HAS_TIME)) != 0 || flags == 0 || shared > r->nameLength ||
      uint32_t(shared) + suffix > NAME_FIELD_SIZE - 1 || uint32_t(r->end - r->p) < suffix ||
      memchr(r->p, 0, suffix) != nullptr)
    return -1;
  memcpy(r->name + shared, r->p, suffix);
  r->nameLength = uint32_t(shared) + suffix;
  r->name[r->nameLength] = 0;
  r->p += suffix;
  memset(info, 0, sizeof *info);
  info->kind = EXT_SET_INFO;
  info->flags = flags;
  if (flags & EXT_HAS_MODE) {
    if (r->end - r->p < 2) return -1;
    info->mode = get_le16(r->p);
    r->p += 2;
    if (info->mode > EXT_MODE_BITS) return -1;
  }
  if (flags & EXT_HAS_TIME) {
    uint64_t zigzag, nanoseconds;
    if (!leb128_get<EXT_VARINT_MAX>(&r->p, r->end, &zigzag) ||
        !leb128_get<EXT_VARINT_MAX>(&r->p, r->end, &nanoseconds) ||
        nanoseconds >= EXT_NANOSECONDS)
      return -1;
    r->seconds = int64_t(uint64_t(r->seconds) + zigzag_decode(zigzag));
    info->mtimeSeconds = r->seconds;
    info->mtimeNanoseconds = uint32_t(nanoseconds);
  }
  r->left--;
  return 1;
}

// Appends one stamp to out (room for EXT_STAMP_MAX bytes) after the stamp
// whose name and time r holds, and moves r on; returns the bytes written.
inline uint32_t stamp_format(StampReader* r, const char* name, const ExtensionData& info, uint8_t* out) {
  uint32_t n = uint32_t(strlen(name)), shared = 0;
  while (shared < n && shared < r->nameLength && shared < 255 && name[shared] == r->name[shared]) shared++;
  uint32_t suffix = n - shared;
  uint8_t* q = out;
  *q++ = uint8_t(info.flags & (EXT_HAS_MODE | EXT_HAS_TIME));
  *q++ = uint8_t(shared);
  *q++ = uint8_t(suffix);
  memcpy(q, name + shared, suffix);
  q += suffix;
  memcpy(r->name, name, n + 1);
  r->nameLength = n;
  if (info.flags & EXT_HAS_MODE) {
    put_le16(q, uint16_t(info.mode));
    q += 2;
  }
  if (info.flags & EXT_HAS_TIME) {
    const uint64_t zigzag = zigzag_encode(uint64_t(info.mtimeSeconds) - uint64_t(r->seconds));
    r->seconds = info.mtimeSeconds;
    q = leb128_put(q, zigzag);
    q = leb128_put(q, info.mtimeNanoseconds);
  }
  return uint32_t(q - out);
}

// Writes the data of x into out (room for EXT_DATA_MAX bytes); returns its size.
inline uint32_t extension_format(const ExtensionData& x, uint8_t* out) {
  memcpy(out, EXT_MAGIC, 4);
  out[4] = EXT_VERSION;
  out[5] = x.kind;
  uint8_t* a = out + EXT_HEADER_SIZE;
  if (x.kind == EXT_PACKAGE_OPTIONS) return package_options_format(x.options, out);
  put_le(a, x.flags, 2);
  put_le(a + 2, x.mode, 4);
  put_le(a + 6, uint64_t(x.mtimeSeconds), 8);
  put_le(a + 14, x.mtimeNanoseconds, 4);
  uint8_t* rest = a + EXT_ATTR_SIZE;
  switch (x.kind) {
    case EXT_FILE_INFO:
      memcpy(rest, x.oldDigest, SHA256_DIGEST_SIZE);
      memcpy(rest + SHA256_DIGEST_SIZE, x.newDigest, SHA256_DIGEST_SIZE);
      return EXT_FILE_INFO_SIZE;
    case EXT_SYMLINK:
      put_le(rest, x.targetLength, 2);
      memcpy(rest + 2, x.target, x.targetLength);
      return EXT_SYMLINK_FIXED + x.targetLength;
    case EXT_HARDLINK:
      // No attributes: the flags, the size, the digest and the name.
      put_le(a, x.flags, 2);
      put_le(a + 2, x.linkNames, 4);
      put_le(a + 6, x.linkSize, 8);
      memcpy(a + 14, x.newDigest, SHA256_DIGEST_SIZE);
      memcpy(a + 14 + SHA256_DIGEST_SIZE, x.oldDigest, SHA256_DIGEST_SIZE);
      put_le(a + 14 + 2 * SHA256_DIGEST_SIZE, x.targetLength, 2);
      memcpy(out + EXT_HARDLINK_FIXED, x.target, x.targetLength);
      return EXT_HARDLINK_FIXED + x.targetLength;
    case EXT_SPECIAL:
      rest[0] = x.specialType;
      put_le32(rest + 1, x.devMajor);
      put_le32(rest + 5, x.devMinor);
      return EXT_SPECIAL_SIZE;
    default:
      return EXT_SET_INFO_SIZE;
  }
}

// Parses the data of an EXT_STAMPS entry, which has no attributes: the
// count (1 or more) and the list, every stamp of which is checked here; x
// then points into d.
inline bool stamps_parse(const uint8_t* d, uint32_t size, ExtensionData* x) {
  if (size < EXT_STAMPS_FIXED || size > EXT_STAMPS_DATA_MAX || memcmp(d, EXT_MAGIC, 4) != 0 || d[4] != EXT_VERSION || d[5] != EXT_STAMPS)
    return false;
  memset(x, 0, sizeof *x);
  x->kind = EXT_STAMPS;
  x->stampCount = get_le16(d + 6);
  x->stamps = d + EXT_STAMPS_FIXED;
  x->stampsSize = size - EXT_STAMPS_FIXED;
  if (x->stampCount == 0) return false;
  StampReader r;
  ExtensionData one;
  stamps_begin(*x, &r);
  int got;
  while ((got = stamps_next(&r, &one)) == 1) {
  }
  return got == 0;
}

// An EXT_EXCLUDES list: patternCount 1 to 65535 patterns, each 1 to 255
// bytes with no NUL, ending exactly with the data.
inline bool excludes_parse(const uint8_t* d, uint32_t size, ExtensionData* x) {
  // A list of patterns is bounded as a list of stamps is (4,121 bytes).
  if (size < EXT_EXCLUDES_FIXED || size > EXT_STAMPS_DATA_MAX || memcmp(d, EXT_MAGIC, 4) != 0 || d[4] != EXT_VERSION || d[5] != EXT_EXCLUDES)
    return false;
  memset(x, 0, sizeof *x);
  x->kind = EXT_EXCLUDES;
  x->patternCount = get_le16(d + 6);
  x->patterns = d + EXT_EXCLUDES_FIXED;
  x->patternsSize = size - EXT_EXCLUDES_FIXED;
  uint32_t at = 0;
  for (uint32_t k = 0; k < x->patternCount; k++) {
    if (at >= x->patternsSize) return false;
    uint32_t n = x->patterns[at];
    if (n == 0 || n > x->patternsSize - at - 1 || memchr(x->patterns + at + 1, 0, n)) return false;
    at += 1 + n;
  }
  return x->patternCount != 0 && at == x->patternsSize;
}

// The entries an EXT_FILE_INFO may describe, by what they do with its file.
enum FileInfoTarget : uint8_t {
  FILE_INFO_UPDATE,  // ENT_UPDATE or a delta update (EXT_DELTA)
  FILE_INFO_ADD,     // ENT_ADD or a new file made by a delta (EXT_DELTA_ADD)
  FILE_INFO_DELETE,  // ENT_DELETE
};
// Whether the flags of a parsed EXT_FILE_INFO fit the entry behind it. An
// update needs both digests and an add the new one (an old digest there is
// ignored, but for a configuration file's); both may give a mode and a time,
// and only an add the mark of a configuration file. A delete needs the old digest;
// the new one it may have is the version that the package puts under a name
// that differs from the deleted one in case only (a name whose case
// changes), which a second run finds under the deleted name. A removed file
// gets no mode or time.
inline bool file_info_fits(const ExtensionData& info, FileInfoTarget target) {
  switch (target) {
    case FILE_INFO_UPDATE:
      return (info.flags & (EXT_HAS_OLD_DIGEST | EXT_HAS_NEW_DIGEST | EXT_CONFIG_FILE)) ==
             (EXT_HAS_OLD_DIGEST | EXT_HAS_NEW_DIGEST);
    case FILE_INFO_ADD: return (info.flags & EXT_HAS_NEW_DIGEST) != 0;
    case FILE_INFO_DELETE: return (info.flags & ~EXT_HAS_NEW_DIGEST) == EXT_HAS_OLD_DIGEST;  // no EXT_SPARSE
  }
  return false;
}

// Parses the data of an EXT_HARDLINK entry: false for unknown flags, an
// old digest on a name made a file of its own (which replaces nothing), a
// count of names below 2 (below 1 for HARDLINK_SEPARATE), or
// a name that is empty, longer than 4,095 bytes, holds a NUL or does not end
// the data exactly.
inline bool hardlink_parse(const uint8_t* d, uint32_t size, ExtensionData* x) {
  if (size < EXT_HARDLINK_FIXED || memcmp(d, EXT_MAGIC, 4) != 0 || d[4] != EXT_VERSION) return false;
  memset(x, 0, sizeof *x);
  x->kind = EXT_HARDLINK;
  const uint8_t* a = d + EXT_HEADER_SIZE;
  x->flags = uint16_t(get_le(a, 2));
  x->linkNames = uint32_t(get_le(a + 2, 4));
  x->linkSize = get_le(a + 6, 8);
  memcpy(x->newDigest, a + 14, SHA256_DIGEST_SIZE);
  memcpy(x->oldDigest, a + 14 + SHA256_DIGEST_SIZE, SHA256_DIGEST_SIZE);
  x->targetLength = uint16_t(get_le(a + 14 + 2 * SHA256_DIGEST_SIZE, 2));
  const uint8_t* name = d + EXT_HARDLINK_FIXED;
  if ((x->flags & ~(HARDLINK_SEPARATE | HARDLINK_HAS_OLD_DIGEST)) != 0 ||
      (x->flags & (HARDLINK_SEPARATE | HARDLINK_HAS_OLD_DIGEST)) == (HARDLINK_SEPARATE | HARDLINK_HAS_OLD_DIGEST) ||
      x->linkNames < (x->flags & HARDLINK_SEPARATE ? 1u : 2u) ||
      x->targetLength == 0 || x->targetLength > EXT_LINK_TARGET_MAX ||
      size != EXT_HARDLINK_FIXED + x->targetLength || memchr(name, 0, x->targetLength))
    return false;
  memcpy(x->target, name, x->targetLength);
  x->target[x->targetLength] = 0;
  return true;
}

// Parses size bytes of entry data; false for data that breaks any rule of
// the format (for EXT_STAMPS, those of stamps_parse; for
// EXT_PACKAGE_OPTIONS, a bit not known): magic, version, kind,
// its exact size, unknown or unfitting
// flags, a mode or nanoseconds out of range, a link target that is empty,
// too long or holds a NUL, a special file without its mode, of another type,
// a FIFO with device numbers or a device's beyond what a node holds.
inline bool extension_parse(const uint8_t* d, uint32_t size, ExtensionData* x) {
  if (size >= EXT_HEADER_SIZE && d[5] == EXT_STAMPS) return stamps_parse(d, size, x);
  if (size >= EXT_HEADER_SIZE && d[5] == EXT_HARDLINK) return hardlink_parse(d, size, x);
  if (size >= EXT_HEADER_SIZE && d[5] == EXT_EXCLUDES) return excludes_parse(d, size, x);
  if (size >= EXT_HEADER_SIZE && d[5] == EXT_PACKAGE_OPTIONS) {
    // The flag word alone, no attributes.
    memset(x, 0, sizeof *x);
    x->kind = EXT_PACKAGE_OPTIONS;
    return package_options_parse(d, size, &x->options);
  }
  if (size < EXT_HEADER_SIZE + EXT_ATTR_SIZE || memcmp(d, EXT_MAGIC, 4) != 0 || d[4] != EXT_VERSION)
    return false;
  memset(x, 0, sizeof *x);
  x->kind = d[5];
  const uint8_t* a = d + EXT_HEADER_SIZE;
  x->flags = uint16_t(get_le(a, 2));
  x->mode = uint32_t(get_le(a + 2, 4));
  x->mtimeSeconds = int64_t(get_le(a + 6, 8));
  x->mtimeNanoseconds = uint32_t(get_le(a + 14, 4));
  if ((x->flags & ~EXT_KNOWN_FLAGS) || x->mode > EXT_MODE_BITS ||
      x->mtimeNanoseconds >= EXT_NANOSECONDS)
    return false;
  if (!(x->flags & EXT_HAS_MODE) && x->mode != 0) return false;
  if (!(x->flags & EXT_HAS_TIME) && (x->mtimeSeconds != 0 || x->mtimeNanoseconds != 0)) return false;
  const uint8_t* rest = a + EXT_ATTR_SIZE;
  switch (x->kind) {
    case EXT_FILE_INFO:
      // At least one digest; which ones the entry behind needs is
      // file_info_fits's to say.
      if (size != EXT_FILE_INFO_SIZE || !(x->flags & (EXT_HAS_OLD_DIGEST | EXT_HAS_NEW_DIGEST))) return false;
      memcpy(x->oldDigest, rest, SHA256_DIGEST_SIZE);
      memcpy(x->newDigest, rest + SHA256_DIGEST_SIZE, SHA256_DIGEST_SIZE);
      return true;
    case EXT_SYMLINK:
      if (size < EXT_SYMLINK_FIXED || (x->flags & ~EXT_HAS_TIME)) return false;
      x->targetLength = uint16_t(get_le(rest, 2));
      if (x->targetLength == 0 || x->targetLength > EXT_LINK_TARGET_MAX ||
          size != EXT_SYMLINK_FIXED + x->targetLength || memchr(rest + 2, 0, x->targetLength))
        return false;
      memcpy(x->target, rest + 2, x->targetLength);
      x->target[x->targetLength] = 0;
      return true;
    case EXT_SET_INFO:
      return size == EXT_SET_INFO_SIZE &&
             !(x->flags & (EXT_HAS_OLD_DIGEST | EXT_HAS_NEW_DIGEST | EXT_CONFIG_FILE | EXT_SPARSE));
    case EXT_SPECIAL:
      if (size != EXT_SPECIAL_SIZE || (x->flags & ~EXT_HAS_TIME) != EXT_HAS_MODE) return false;
      x->specialType = rest[0];
      x->devMajor = get_le32(rest + 1);
      x->devMinor = get_le32(rest + 5);
      if (x->specialType == SPECIAL_FIFO) return x->devMajor == 0 && x->devMinor == 0;
      return (x->specialType == SPECIAL_CHAR || x->specialType == SPECIAL_BLOCK) && x->devMajor <= SPECIAL_MAJOR_MAX &&
             x->devMinor <= SPECIAL_MINOR_MAX;
    default:
      return false;
  }
}

// --- EXT_OWNERSHIP ----------------------------------------------------------------
// The owner, group and extended attributes a file, directory or link is to
// have, as the vendor's tree holds them (docs/format-extension.md): in front
// of the entry that writes the name (the same newName), which gives them to
// its temporary file or link before the rename, or with OWN_IN_PLACE to the
// entry that stands under newName already. The ids are applied; the names
// are there for people (inspect). The attributes are the kernel's raw
// values (a capability, an ACL as system.posix_acl_*), set after the owner
// and before the mode.
constexpr uint16_t OWN_HAS_OWNER = 0x0001;  // uid and gid are to be set
constexpr uint16_t OWN_IN_PLACE = 0x0002;   // for the name as it stands, no entry follows
constexpr uint16_t OWN_KNOWN_FLAGS = 0x0003;
constexpr uint32_t OWN_FIXED = EXT_HEADER_SIZE + 2 + 4 + 4 + 1 + 1;  // head, flags, ids, name lengths
constexpr uint32_t OWN_ID_NAME_MAX = 32;       // a user or group name, as useradd allows
constexpr uint32_t OWN_ATTR_NAME_MAX = 255;    // XATTR_NAME_MAX
constexpr uint32_t OWN_ATTR_VALUE_MAX = 65536; // XATTR_SIZE_MAX
constexpr uint32_t OWN_ATTR_HEAD = 1 + 4;      // name length, value length
constexpr uint32_t OWN_ATTRS_MAX = 256;        // attributes of one entry
// The largest data of an EXT_OWNERSHIP entry: the largest value with room
// for its names and a few small attributes beside it.
constexpr uint32_t OWN_DATA_MAX = 73728;

struct Ownership {
  uint16_t flags;           // OWN_*
  uint32_t uid;             // with OWN_HAS_OWNER, else 0
  uint32_t gid;
  const uint8_t* userName;  // in the parsed data, not NUL-terminated
  uint8_t userNameLength;
  const uint8_t* groupName;
  uint8_t groupNameLength;
  const uint8_t* attrs;     // the list behind the count
  uint32_t attrsSize;
  uint16_t attrCount;
};

// One attribute of the list: its name (NUL-terminated) and its raw value,
// which points into the parsed data.
struct OwnershipAttr {
  char name[OWN_ATTR_NAME_MAX + 1];
  const uint8_t* value;
  uint32_t valueSize;
};

// The namespaces an attribute may be in: those of the files of a tree
// (user., trusted., security.) and the two ACLs; system.* others are the
// kernel's own views of other things and no attribute of a file.
inline bool own_attr_name_allowed(const char* name, uint32_t n) {
  auto starts = [&](const char* prefix) {
    const uint32_t k = uint32_t(strlen(prefix));
    return n > k && memcmp(name, prefix, k) == 0;
  };
  auto is = [&](const char* whole) { return n == strlen(whole) && memcmp(name, whole, n) == 0; };
  return starts("user.") || starts("trusted.") || starts("security.") || is("system.posix_acl_access") ||
         is("system.posix_acl_default");
}

// The attribute at *p (no further than end) into *a, moving *p behind it;
// false for one that breaks a rule: a name empty, longer than 255 bytes,
// holding a NUL or in no allowed namespace, a value longer than 65,536
// bytes, either running past end.
inline bool own_attr_next(const uint8_t** p, const uint8_t* end, OwnershipAttr* a) {
  if (end - *p < ptrdiff_t(OWN_ATTR_HEAD)) return false;
  const uint32_t nameLength = (*p)[0];
  const uint32_t valueSize = uint32_t(get_le(*p + 1, 4));
  *p += OWN_ATTR_HEAD;
  if (nameLength == 0 || valueSize > OWN_ATTR_VALUE_MAX || uint64_t(end - *p) < uint64_t(nameLength) + valueSize)
    return false;
  const char* name = reinterpret_cast<const char*>(*p);
  if (memchr(name, 0, nameLength) != nullptr || !own_attr_name_allowed(name, nameLength)) return false;
  memcpy(a->name, name, nameLength);
  a->name[nameLength] = 0;
  a->value = *p + nameLength;
  a->valueSize = valueSize;
  *p += nameLength + valueSize;
  return true;
}

// Parses the data of an EXT_OWNERSHIP entry, every attribute of which is
// checked here; o then points into d. False for data that breaks a rule:
// magic, version, kind, more than OWN_DATA_MAX bytes, unknown flags, ids
// without OWN_HAS_OWNER, a user or group name longer than 32 bytes or
// holding a NUL, neither an owner nor an attribute, more than 256
// attributes, an attribute that
// breaks own_attr_next's rules, one name twice, bytes behind the last.
inline bool ownership_parse(const uint8_t* d, uint32_t size, Ownership* o) {
  if (size < OWN_FIXED + 2 || size > OWN_DATA_MAX || memcmp(d, EXT_MAGIC, 4) != 0 || d[4] != EXT_VERSION ||
      d[5] != EXT_OWNERSHIP)
    return false;
  memset(o, 0, sizeof *o);
  const uint8_t* a = d + EXT_HEADER_SIZE;
  o->flags = uint16_t(get_le(a, 2));
  o->uid = uint32_t(get_le(a + 2, 4));
  o->gid = uint32_t(get_le(a + 6, 4));
  o->userNameLength = a[10];
  o->groupNameLength = a[11];
  if ((o->flags & ~OWN_KNOWN_FLAGS) != 0) return false;
  if (!(o->flags & OWN_HAS_OWNER) && (o->uid != 0 || o->gid != 0 || o->userNameLength || o->groupNameLength))
    return false;
  if (o->userNameLength > OWN_ID_NAME_MAX || o->groupNameLength > OWN_ID_NAME_MAX) return false;
  const uint8_t* p = d + OWN_FIXED;
  const uint8_t* end = d + size;
  if (uint32_t(end - p) < uint32_t(o->userNameLength) + o->groupNameLength + 2) return false;
  o->userName = p;
  o->groupName = p + o->userNameLength;
  if (memchr(p, 0, size_t(o->userNameLength) + o->groupNameLength) != nullptr) return false;
  p += o->userNameLength + o->groupNameLength;
  o->attrCount = get_le16(p);
  p += 2;
  o->attrs = p;
  o->attrsSize = uint32_t(end - p);
  if ((!(o->flags & OWN_HAS_OWNER) && o->attrCount == 0) || o->attrCount > OWN_ATTRS_MAX) return false;
  // Each attribute once: a second value of a name would leave which one
  // counts to the order of the calls.
  const uint8_t* q = p;
  for (uint32_t i = 0; i < o->attrCount; i++) {
    OwnershipAttr one;
    if (!own_attr_next(&q, end, &one)) return false;
    const uint32_t n = uint32_t(strlen(one.name));
    const uint8_t* r = p;
    for (uint32_t k = 0; k < i; k++) {
      OwnershipAttr before;
      own_attr_next(&r, end, &before);
      if (strlen(before.name) == n && memcmp(before.name, one.name, n) == 0) return false;
    }
  }
  return q == end;
}

// Writes an EXT_OWNERSHIP entry's head (through the count) into out, room
// for OWN_FIXED + 66 bytes, and returns its size; the attributes follow it,
// each by ownership_attr_format.
inline uint32_t ownership_format_head(const Ownership& o, uint8_t* out) {
  memcpy(out, EXT_MAGIC, 4);
  out[4] = EXT_VERSION;
  out[5] = EXT_OWNERSHIP;
  uint8_t* a = out + EXT_HEADER_SIZE;
  put_le(a, o.flags, 2);
  put_le(a + 2, o.uid, 4);
  put_le(a + 6, o.gid, 4);
  a[10] = o.userNameLength;
  a[11] = o.groupNameLength;
  uint8_t* p = out + OWN_FIXED;
  // Names of no bytes may have no pointer (an entry without an owner).
  if (o.userNameLength) memcpy(p, o.userName, o.userNameLength);
  if (o.groupNameLength) memcpy(p + o.userNameLength, o.groupName, o.groupNameLength);
  p += o.userNameLength + o.groupNameLength;
  put_le(p, o.attrCount, 2);
  return uint32_t(p + 2 - out);
}

// Writes one attribute into out (room for OWN_ATTR_HEAD + its name and
// value) and returns its size.
inline uint32_t ownership_attr_format(const char* name, const uint8_t* value, uint32_t valueSize, uint8_t* out) {
  const uint32_t n = uint32_t(strlen(name));
  out[0] = uint8_t(n);
  put_le(out + 1, valueSize, 4);
  memcpy(out + OWN_ATTR_HEAD, name, n);
  memcpy(out + OWN_ATTR_HEAD + n, value, valueSize);
  return OWN_ATTR_HEAD + n + valueSize;
}
