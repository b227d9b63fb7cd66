// Package stream and patch writers, used by the builder and by the tests
// that hand-build packages.
#include "package/writer.h"

#include <algorithm>
#include <cstring>

#include "package/patch.h"

// Appends package bytes to vectors in memory, along two separate paths. Patch runs pass through
// run, which cuts them into counts that command can encode, and land in a vector the caller owns
// and must keep alive. Headers and records are formatted into fixed-size buffers and appended to
// the stream; entry derives offsets from the stream's current size, so pieces must be written in
// their final order.
void PatchWriter::command(uint8_t kind, uint16_t count, const uint8_t* data, bool longForm) {
  // Zero needs the long form: a short one would be the bare kind byte, which is how a long form
  // starts.
  if (longForm || count == 0 || count > PATCH_COUNT_MASK) {
    out->push_back(kind);
    out->push_back(uint8_t(count));
    out->push_back(uint8_t(count >> 8));
  } else {
    out->push_back(uint8_t(kind | count));
  }
  if (data && (kind == PATCH_INSERT || kind == PATCH_REPLACE)) out->insert(out->end(), data, data + count);
}

void PatchWriter::run(uint8_t kind, uint64_t count, const uint8_t* data) {
  while (count > 0) {
    // A run of 70000 becomes 65535 and then 4465.
    uint16_t n = uint16_t(std::min<uint64_t>(count, PATCH_MAX_COUNT));
    command(kind, n, data, false);
    if (data) data += n;
    count -= n;
  }
}

static void copy_text(char* field, size_t fieldSize, const char* text) {
  std::memset(field, 0, fieldSize);
  // strncpy adds no terminator when the text fills its limit; the last byte, zeroed above, ends
  // it.
  if (text) std::strncpy(field, text, fieldSize - 1);
}

PackageHeader package_header_make(uint16_t entryCount, uint16_t flags, const char* title,
                                  const char* password) {
  PackageHeader h{};
  h.entryCount = entryCount;
  h.formatByte = PACKAGE_FORMAT_BYTE;
  h.flags = flags;
  copy_text(h.title, TITLE_FIELD_SIZE, title);
  std::memset(h.password, 0, PASSWORD_FIELD_SIZE);
  for (size_t i = 0; password && password[i] && i < PASSWORD_FIELD_SIZE - 1; i++)
    h.password[i] = password_scramble_byte(uint8_t(password[i]));
  return h;
}

EntryRecord entry_record_make(uint8_t type, const char* oldName, const char* backupName,
                              const char* newName) {
  EntryRecord e{};
  e.type = type;
  copy_text(e.oldName, NAME_SIZE_MAX, oldName);
  copy_text(e.backupName, NAME_SIZE_MAX, backupName);
  copy_text(e.newName, NAME_SIZE_MAX, newName);
  return e;
}

void PackageStream::header(const PackageHeader& h) {
  uint8_t b[PACKAGE_HEADER_SIZE];
  package_header_format(h, b);
  bytes.insert(bytes.end(), b, b + PACKAGE_HEADER_SIZE);
}

void PackageStream::entry(EntryRecord e, const uint8_t* data, size_t size) {
  // Taken before anything is appended, so bytes.size() is still the offset where this record
  // starts.
  e.entryEnd = uint32_t(bytes.size() + ENTRY_RECORD_SIZE + size);
  raw_entry(e, data, size);
}

void PackageStream::raw_entry(const EntryRecord& e, const uint8_t* data, size_t size) {
  uint8_t b[ENTRY_RECORD_SIZE];
  entry_record_format(e, b);
  bytes.insert(bytes.end(), b, b + ENTRY_RECORD_SIZE);
  if (size) bytes.insert(bytes.end(), data, data + size);
}
