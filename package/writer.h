// Writing update packages: the records and the package stream (header,
// records and entry data) in memory. The self-applying file that carries the
// stream compressed is written by the builder (builder/update_file.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/patch.h"
#include "package/records.h"

// A header with the given fields; the title and password are copied (the
// password scrambled) and cut to their fields' room.
PackageHeader package_header_make(uint16_t entryCount, uint16_t flags, const char* title,
                                  const char* password);
// An entry record of the given type and names (each cut to 127 characters);
// all other fields zero.
EntryRecord entry_record_make(uint8_t type, const char* oldName, const char* backupName,
                              const char* newName);

// Builds a package stream in memory.
class PackageStream {
 public:
  std::vector<uint8_t> bytes;
  void header(const PackageHeader& h);
  // Writes the record with entryEnd set to the end of its data, then the data.
  void entry(EntryRecord e, const uint8_t* data = nullptr, size_t size = 0);
  void entry(const EntryRecord& e, const std::vector<uint8_t>& data) {
    entry(e, data.data(), data.size());
  }
  // Writes the record exactly as given (entryEnd included), then the data.
  void raw_entry(const EntryRecord& e, const uint8_t* data = nullptr, size_t size = 0);
  uint32_t position() const { return uint32_t(bytes.size()); }
};

// Appends commands in the builder's habits: the short form for counts 1-63,
// the long form from 64 on, runs longer than 65535 split into several commands
// of the same kind, and the terminator as 00 00 00.
class PatchWriter {
 public:
  explicit PatchWriter(std::vector<uint8_t>* output) : out(output) {}
  void skip(uint64_t count) { run(PATCH_SKIP, count, nullptr); }
  void copy(uint64_t count) { run(PATCH_COPY, count, nullptr); }
  void insert(const uint8_t* data, uint64_t count) { run(PATCH_INSERT, count, data); }
  void replace(const uint8_t* data, uint64_t count) { run(PATCH_REPLACE, count, data); }
  void finish() { out->insert(out->end(), {0, 0, 0}); }
  // One command exactly as given (tests write unusual forms with it).
  void command(uint8_t kind, uint16_t count, const uint8_t* data, bool longForm);

 private:
  void run(uint8_t kind, uint64_t count, const uint8_t* data);
  std::vector<uint8_t>* out;
};
