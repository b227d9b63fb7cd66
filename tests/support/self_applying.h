// Self-applying files written for tests: a package stream behind a copy of
// the engine, or a container whose header values a test sets as it likes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
