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
#include <string.h>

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

// The continued stream: a package stream of 4 GiB or more, or one whose
// compressed bytes are, does not fit the StreamHeader. Its first 97 bytes,
// the PackageHeader alone, are then the stream behind the StreamHeader
// (decompressedSize 97), and the rest, from stream position 97 on, is a
// compressed stream of its own that lies in front of the StreamHeader,
// behind the digest block, with a header of 64-bit sizes:
//
//   E         digest block (48 bytes)
//   E + 48    StreamContinuation: "PRVNCONT", compressedSize C, decompressedSize M
//   E + 72    the C compressed bytes of stream positions 97 to 97 + M
//   S - T - 12  StreamHeader (T, 97), T compressed bytes, trailer
//
// A reader of the base format finds the StreamHeader as ever, reads the
// PackageHeader and refuses the package as damaged at its first entry,
// which lies behind the 97 bytes of its stream, before anything changes.
constexpr uint32_t STREAM_CONTINUATION_SIZE = 24;
constexpr uint8_t STREAM_CONTINUATION_MAGIC[8] = {'P', 'R', 'V', 'N', 'C', 'O', 'N', 'T'};

struct StreamContinuation {
  uint64_t compressedSize;    // C: compressed bytes behind the header
  uint64_t decompressedSize;  // M: bytes they decode to, stream positions 97 on
};

// Parses a continuation header; false for another magic, or sizes whose
// positions pass 2^63 - 1 (what a signed 64-bit file offset holds).
inline bool stream_continuation_parse(const uint8_t* b, StreamContinuation* c) {
  if (memcmp(b, STREAM_CONTINUATION_MAGIC, sizeof STREAM_CONTINUATION_MAGIC) != 0) return false;
  c->compressedSize = get_le64(b + 8);
  c->decompressedSize = get_le64(b + 16);
  constexpr uint64_t LIMIT = 0x7FFFFFFFFFFFFFFFull - PACKAGE_HEADER_SIZE;
  return c->compressedSize <= LIMIT && c->decompressedSize <= LIMIT;
}
inline void stream_continuation_format(const StreamContinuation& c, uint8_t* b) {
  memcpy(b, STREAM_CONTINUATION_MAGIC, sizeof STREAM_CONTINUATION_MAGIC);
  put_le64(b + 8, c.compressedSize);
  put_le64(b + 16, c.decompressedSize);
}

// Whether a gap of gapSize bytes between the image's end and the
// StreamHeader, which holds a valid digest block first, holds a continued
// stream: the continuation header right behind the block, its compressed
// bytes filling the rest of the gap exactly, a stream behind the
// StreamHeader of exactly the PackageHeader, and a continuation of at least
// one record.
inline bool stream_continuation_fits(const StreamContinuation& c, uint64_t gapSize, const StreamHeader& h,
                                     uint32_t digestBlockSize) {
  const uint64_t head = uint64_t(digestBlockSize) + STREAM_CONTINUATION_SIZE;
  return gapSize >= head && c.compressedSize == gapSize - head && h.decompressedSize == PACKAGE_HEADER_SIZE &&
         c.decompressedSize >= ENTRY_RECORD_SIZE;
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
