// File reading and writing for the builder: the one positioned read and
// the one complete write every reader and writer of the builder goes
// through, whole files into memory for the diff, comparison of two files,
// and the FileChecksum of a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace builder {

// Reads count bytes at offset of the file open at fd, again after an
// interruption or a short read: the bytes read, fewer than count only where
// the file ends, or -1 on an error (errno says which).
ssize_t read_at(int fd, uint64_t offset, uint8_t* buffer, size_t count);

// Writes the n bytes at p at fd's position, again after an interruption or
// a short write; false on an error (errno says which).
bool write_all(int fd, const void* p, size_t n);

// Reads count bytes at offset of the file open at fd, as the package's
// readers take their file (package/container.h, package/image.h): true when
// all were read.
struct PreadAt {
  int fd;
  bool operator()(uint64_t offset, uint8_t* buffer, uint32_t count) const {
    return read_at(fd, offset, buffer, count) == ssize_t(count);
  }
};
inline PreadAt pread_at(int fd) { return PreadAt{fd}; }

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
