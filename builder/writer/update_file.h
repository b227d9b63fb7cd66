// Writing the self-applying file: a copy of the engine, then the package
// stream compressed behind its StreamHeader, then the trailer:
//   engine image | StreamHeader (T, N) | T compressed bytes | PackageTrailer (T)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/plan/form.h"

// The package digest of the file open at fd whose StreamHeader starts at
// headerOffset, behind the digest block whose leading 16 bytes are blockHead
// (package_digest_compute: the engine's image, the block's head, then every
// byte from the StreamHeader to the end of the file). False on a read error.
bool package_digest(int fd, uint64_t headerOffset, const uint8_t* blockHead, uint8_t* digest);

// Threads that compress the package at most, out of the build's thread
// budget. Each holds up to about 15 MB; 8 made a tree of 6,283 files build
// in 0.88 of the time of 4 for 64 MB more, and a 9.6 MB binary no faster.
// The compressed bytes are the same on any number.
constexpr unsigned ENCODER_THREADS_MAX = 4;

// Writes a self-applying file as its package stream is produced, so a package
// of any size passes through in bounded memory.
class UpdateFileWriter {
 public:
  UpdateFileWriter();
  ~UpdateFileWriter();
  UpdateFileWriter(const UpdateFileWriter&) = delete;
  UpdateFileWriter& operator=(const UpdateFileWriter&) = delete;

  // Copies the engine to outPath and leaves room for the StreamHeader. In
  // the extended form the package digest block (package/extension.h) goes
  // between the engine's image and the StreamHeader; the engine file must then end
  // exactly where its ELF image ends. The package is compressed on threads
  // threads, at most ENCODER_THREADS_MAX; 1 compresses on the caller's.
  bool open(const std::string& enginePath, const std::string& outPath, int level,
            std::string* error, builder::PackageForm form = builder::PackageForm::Base,
            unsigned threads = ENCODER_THREADS_MAX);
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
