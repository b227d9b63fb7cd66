// Writing update packages: the records and the package stream (header,
// records and entry data) in memory. The self-applying file that carries the
// stream compressed is written by the builder (builder/update_file.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
