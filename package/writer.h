// Writing update packages: the package stream (header, records and entry
// data) and the self-applying file that carries it compressed:
//   engine image | StreamHeader (T, N) | T compressed bytes | PackageTrailer (T)
#pragma once

#include <cstdint>
#include <string>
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

// Writes a self-applying file at outPath: a copy of the engine at enginePath,
// then the package stream compressed, its StreamHeader and its trailer. The
// file is made executable. Returns false with a message in *error.
bool write_self_applying_file(const std::string& enginePath, const std::string& outPath,
                              const std::vector<uint8_t>& packageStream, int level,
                              std::string* error);
// The same with the compressed bytes and header values given as they stand,
// for tests that write damaged containers.
bool write_self_applying_raw(const std::string& enginePath, const std::string& outPath,
                             const uint8_t* compressed, size_t compressedSize,
                             uint32_t headerCompressedSize, uint32_t headerDecompressedSize,
                             uint32_t trailer, std::string* error);

// Writes a self-applying file as its package stream is produced, so a package
// of any size passes through in bounded memory.
class UpdateFileWriter {
 public:
  UpdateFileWriter();
  ~UpdateFileWriter();
  UpdateFileWriter(const UpdateFileWriter&) = delete;
  UpdateFileWriter& operator=(const UpdateFileWriter&) = delete;

  // Copies the engine to outPath and leaves room for the StreamHeader. With
  // digestBlock, the package digest block (package/extension.h) goes between
  // the engine's image and the StreamHeader; the engine file must then end
  // exactly where its ELF image ends.
  bool open(const std::string& enginePath, const std::string& outPath, int level,
            std::string* error, bool digestBlock = false);
  // Package stream bytes, compressed on the way.
  void write(const uint8_t* data, size_t size);
  // Bytes of package stream written so far: the next stream position.
  uint64_t position() const;
  // Ends the stream, writes StreamHeader and trailer, makes the file
  // executable. The file is removed when anything failed.
  bool finish(std::string* error);
  // Removes the unfinished file.
  void abandon();

 private:
  struct State;
  State* state;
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
