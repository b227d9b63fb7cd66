// The records of an update package: the PackageHeader that opens the package
// stream, the EntryRecord in front of each entry's data, their flags and entry
// types, and the password rotation that engine and builder share.
//
// The package stream (decompressed):
//   position 0      PackageHeader, 97 bytes
//   position 97     first EntryRecord (405 bytes), then its entry data
//   entryEnd of k   entry k + 1, laid out the same way; the last entryEnd is N
// All integers are unsigned little-endian; records are packed. They are read
// and written field by field, never by laying a struct over the bytes.
#pragma once

#include <stdint.h>
#include <string.h>

#include "package/fields.h"

constexpr uint32_t PACKAGE_HEADER_SIZE = 97;
constexpr uint32_t ENTRY_RECORD_SIZE = 405;
constexpr uint32_t TITLE_FIELD_SIZE = 67;     // 66 characters and a NUL
constexpr uint32_t PASSWORD_FIELD_SIZE = 25;  // 24 characters and a NUL
constexpr uint32_t NAME_FIELD_SIZE = 128;     // 127 characters and a NUL
// The longest name of an entry, with its NUL: a path of PATH_MAX. A name
// longer than its record's field travels in an EXT_LONG_NAMES entry in
// front of the record (package/extension.h), whose three name fields are
// then empty; the parsed record holds it whole.
constexpr uint32_t NAME_SIZE_MAX = 4096;

// The byte at offset 2 of the header, which the engine does not read.
constexpr uint8_t PACKAGE_FORMAT_BYTE = 1;

// flags
constexpr uint16_t PKG_SHOW_TITLE = 0x0001;
constexpr uint16_t PKG_PASSWORD = 0x0002;
constexpr uint16_t PKG_DELETE_BACKUP = 0x0004;
constexpr uint16_t PKG_VERIFY_FIRST = 0x0008;
constexpr uint16_t PKG_SEARCH_SUBDIRS = 0x0010;

// EntryRecord types; every other value is skipped whole.
constexpr uint8_t ENT_UPDATE = 1;
constexpr uint8_t ENT_ADD = 2;
constexpr uint8_t ENT_DELETE = 3;
constexpr uint8_t ENT_MKDIR = 4;
constexpr uint8_t ENT_RMDIR = 6;

struct PackageHeader {
  uint16_t entryCount;                  // 0: entries that follow
  uint8_t formatByte;                   // 2: written as 1, not read
  uint16_t flags;                       // 3: PKG_* bits
  char title[TITLE_FIELD_SIZE];         // 5: NUL-terminated, may end in CR/LF
  uint8_t password[PASSWORD_FIELD_SIZE];  // 72: rotated bytes, then a NUL
};

// The record as read: its names may be longer than the fields hold, when an
// EXT_LONG_NAMES entry gave them.
struct EntryRecord {
  uint8_t type;                         // 0: ENT_* type
  char oldName[NAME_SIZE_MAX];          // 1: file to patch / delete, dir to delete
  char backupName[NAME_SIZE_MAX];       // 129: name of the old version afterwards
  char newName[NAME_SIZE_MAX];          // 257: updated or added file, dir to create
  uint16_t oldChecksum;                 // 385: FileChecksum of the old version
  uint16_t newChecksum;                 // 387: FileChecksum of the new version
  // The sizes are 32-bit fields; in memory they are 64 bits wide, so that an
  // EXT_SIZES in front (package/large.h) can give a file of 4 GiB or more.
  uint64_t oldSize;                     // 389: old bytes the patch consumes
  uint64_t newSize;                     // 393: size of the new version
  uint16_t fileTime;                    // 397: FTIME of the written file
  uint16_t fileDate;                    // 399: FDATE of the written file
  uint32_t entryEnd;                    // 401: stream position of the next entry
};

inline void package_header_parse(const uint8_t* b, PackageHeader* h) {
  h->entryCount = get_le16(b + 0);
  h->formatByte = b[2];
  h->flags = get_le16(b + 3);
  memcpy(h->title, b + 5, TITLE_FIELD_SIZE);
  memcpy(h->password, b + 72, PASSWORD_FIELD_SIZE);
}

inline void package_header_format(const PackageHeader& h, uint8_t* b) {
  put_le16(b + 0, h.entryCount);
  b[2] = h.formatByte;
  put_le16(b + 3, h.flags);
  memcpy(b + 5, h.title, TITLE_FIELD_SIZE);
  memcpy(b + 72, h.password, PASSWORD_FIELD_SIZE);
}

inline void entry_record_parse(const uint8_t* b, EntryRecord* e) {
  e->type = b[0];
  memcpy(e->oldName, b + 1, NAME_FIELD_SIZE);
  memcpy(e->backupName, b + 129, NAME_FIELD_SIZE);
  memcpy(e->newName, b + 257, NAME_FIELD_SIZE);
  e->oldChecksum = get_le16(b + 385);
  e->newChecksum = get_le16(b + 387);
  e->oldSize = get_le32(b + 389);
  e->newSize = get_le32(b + 393);
  e->fileTime = get_le16(b + 397);
  e->fileDate = get_le16(b + 399);
  e->entryEnd = get_le32(b + 401);
}

// Whether all three names fit their fields (127 bytes and the NUL).
inline bool entry_names_fit(const EntryRecord& e) {
  return memchr(e.oldName, 0, NAME_FIELD_SIZE) && memchr(e.backupName, 0, NAME_FIELD_SIZE) &&
         memchr(e.newName, 0, NAME_FIELD_SIZE);
}

// The record's bytes; when a name does not fit, all three fields are empty
// (the EXT_LONG_NAMES entry in front gives them), so that a reader of the
// base format finds no name it could take for another.
inline void entry_record_format(const EntryRecord& e, uint8_t* b) {
  b[0] = e.type;
  memset(b + 1, 0, 3 * NAME_FIELD_SIZE);
  if (entry_names_fit(e)) {
    memcpy(b + 1, e.oldName, strlen(e.oldName));
    memcpy(b + 129, e.backupName, strlen(e.backupName));
    memcpy(b + 257, e.newName, strlen(e.newName));
  }
  put_le16(b + 385, e.oldChecksum);
  put_le16(b + 387, e.newChecksum);
  put_le32(b + 389, uint32_t(e.oldSize));  // the low 32 bits (package/large.h)
  put_le32(b + 393, uint32_t(e.newSize));
  put_le16(b + 397, e.fileTime);
  put_le16(b + 399, e.fileDate);
  put_le32(b + 401, e.entryEnd);
}

// Whether a text field holds its NUL within its size.
inline bool field_terminated(const char* field, uint32_t size) {
  return memchr(field, 0, size) != nullptr;
}
// The title and all three names hold their NULs (the password need not: it is
// read over all 25 bytes when it has none).
inline bool package_header_terminated(const PackageHeader& h) {
  return field_terminated(h.title, TITLE_FIELD_SIZE);
}
inline bool entry_record_terminated(const EntryRecord& e) {
  return field_terminated(e.oldName, NAME_FIELD_SIZE) &&
         field_terminated(e.backupName, NAME_FIELD_SIZE) &&
         field_terminated(e.newName, NAME_FIELD_SIZE);
}

// The password rotation: the builder stores each password byte rotated left by
// 3 bit positions within its 8 bits; the engine rotates it back. A rotation
// maps 0 to itself and nothing else to 0, so the NUL ends the password in both
// forms.
constexpr unsigned PASSWORD_ROTATION = 3;
inline uint8_t password_scramble_byte(uint8_t b) {
  return uint8_t((b << PASSWORD_ROTATION) | (b >> (8 - PASSWORD_ROTATION)));
}
inline uint8_t password_restore_byte(uint8_t b) {
  return uint8_t((b >> PASSWORD_ROTATION) | (b << (8 - PASSWORD_ROTATION)));
}
