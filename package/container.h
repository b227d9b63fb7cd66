// The self-applying file that carries a package, and the StreamHeader in
// front of every compressed stream (the package's and the message
// resource's). S is the size of the file, T the compressed size:
//
//   offset 0          the engine's executable image, S - T - 12 bytes
//   offset S - T - 12 StreamHeader: compressedSize T, decompressedSize N
//   offset S - T - 4  the T compressed bytes of the package stream
//   offset S - 4      PackageTrailer: T once more
//
// The package is found from the end of the file alone. Locating it reads
// through a callback, so the engine, the builder's inspect and the tests
// share one reading of the layout whatever their files are.
#pragma once

#include <stdint.h>

#include "package/records.h"

constexpr uint32_t STREAM_HEADER_SIZE = 8;
constexpr uint32_t PACKAGE_TRAILER_SIZE = 4;  // the compressed size once more

struct StreamHeader {
  uint32_t compressedSize;    // T: compressed bytes behind the header
  uint32_t decompressedSize;  // N: bytes they decode to
};

inline StreamHeader stream_header_parse(const uint8_t* b) {
  return StreamHeader{get_le32(b), get_le32(b + 4)};
}
inline void stream_header_format(const StreamHeader& h, uint8_t* b) {
  put_le32(b, h.compressedSize);
  put_le32(b + 4, h.decompressedSize);
}

// Where the package of a self-applying file lies.
struct PackageLocation {
  uint32_t trailer;     // T as the trailer gives it (set once the trailer is read)
  uint64_t start;       // file offset of the StreamHeader: S - T - 12
  StreamHeader header;  // as read at start
};

// Why a file holds no package that can be read.
enum PackageFault {
  PACKAGE_FOUND = 0,
  PACKAGE_NO_TRAILER,          // shorter than a StreamHeader and a trailer
  PACKAGE_TRAILER_UNREADABLE,  // the trailer could not be read
  PACKAGE_TRAILER_OUTSIDE,     // T puts the StreamHeader before the start of the file
  PACKAGE_HEADER_UNREADABLE,   // the StreamHeader could not be read
  PACKAGE_HEADER_DISAGREES,    // its compressedSize is not the trailer's T
  PACKAGE_STREAM_SHORT,        // N is below the 97 bytes of the PackageHeader
};
// What the fault means, in words for a message ("no package appended", ...).
const char* package_fault_text(PackageFault fault);

// Finds the package of a file of fileSize bytes. readAt(offset, buffer,
// count) reads count bytes at a file offset (offset + count never beyond
// fileSize) and tells whether it read them all.
template <class ReadAt>
PackageFault package_locate(uint64_t fileSize, ReadAt&& readAt, PackageLocation* where) {
  *where = PackageLocation{};
  if (fileSize < STREAM_HEADER_SIZE + PACKAGE_TRAILER_SIZE) return PACKAGE_NO_TRAILER;
  uint8_t trailer[PACKAGE_TRAILER_SIZE];
  if (!readAt(fileSize - PACKAGE_TRAILER_SIZE, trailer, PACKAGE_TRAILER_SIZE))
    return PACKAGE_TRAILER_UNREADABLE;
  where->trailer = get_le32(trailer);
  if (where->trailer > fileSize - STREAM_HEADER_SIZE - PACKAGE_TRAILER_SIZE)
    return PACKAGE_TRAILER_OUTSIDE;
  where->start = fileSize - where->trailer - STREAM_HEADER_SIZE - PACKAGE_TRAILER_SIZE;
  uint8_t header[STREAM_HEADER_SIZE];
  if (!readAt(where->start, header, STREAM_HEADER_SIZE)) return PACKAGE_HEADER_UNREADABLE;
  where->header = stream_header_parse(header);
  if (where->header.compressedSize != where->trailer) return PACKAGE_HEADER_DISAGREES;
  if (where->header.decompressedSize < PACKAGE_HEADER_SIZE) return PACKAGE_STREAM_SHORT;
  return PACKAGE_FOUND;
}
