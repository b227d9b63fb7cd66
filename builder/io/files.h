// File reading for the builder: whole files into memory for the diff,
// comparison of two files, and the FileChecksum of a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace builder {

// Reads the whole file; false with a message naming the path.
bool read_whole_file(const std::string& path, std::vector<uint8_t>* data, std::string* error);

// Whether two files hold the same bytes; false with a message on a read
// error (*error set) or when they differ (*error empty).
bool same_contents(const std::string& a, const std::string& b, std::string* error);

// Reads the file in pieces of at most 1 MiB, handing each to sink; false with
// a message on a read error.
bool read_in_pieces(const std::string& path,
                    const std::function<void(const uint8_t*, size_t)>& sink, std::string* error);

// The FileChecksum and size of a file; false with a message on a read error.
bool file_checksum_of(const std::string& path, uint16_t* checksum, uint64_t* size,
                      std::string* error);

}  // namespace builder
