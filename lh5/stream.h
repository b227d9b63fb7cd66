// DecompressedStream: the engine's one source of decompressed bytes, over an
// LHA "-lh5-" stream in memory or in a file, behind an 8-byte StreamHeader.
//
// The stream decodes 8192 bytes at a time into a buffer that is also the LZSS
// window and hands them out one at a time, strictly in order, counting them
// from the open (the stream position). Compressed input is read in refills of
// exactly min(8192, compressedLeft) bytes, the first at the open and each
// further one once the previous is used up and fewer than 16 bits are left
// (as a reader that looks 16 bits ahead needs them), so no byte behind the T
// compressed bytes is ever read. Behind them the decoder reads zero bits and
// decodes them like any others.
//
// Failed state: compressed data that breaks the format's rules (an over-
// subscribed or incomplete code, a count above its alphabet, a length above
// 16, a zero run past the alphabet, a one-symbol form out of range, a match
// before the start of the stream), a refill that cannot be read whole, and
// requests at or beyond N put the stream into a failed state that
// stream_failed() reports, and stream_fault() says why. From then on it
// delivers zero bytes and keeps counting them: every byte delivered advances
// the position by one, a skip forward moves the position to the offset and a
// skip backwards leaves it, so a caller's loop up to a position still ends.
// The bytes of the chunk in which decoding failed are zeros too. Nothing is
// ever read or written outside the stream's own arrays, and no input makes it
// loop without end.
#pragma once

#include <stdint.h>

#include "package/container.h"  // the StreamHeader
#include "platform/os2.h"

// Size of a decoded chunk, of the window, and of a refill of compressed input.
constexpr uint32_t STREAM_CHUNK_SIZE = 8192;

// Opens over a block that holds a StreamHeader and the compressed bytes; the
// block is copied, so the caller may release it. A block of more than
// 8 + 8192 bytes, or one shorter than 8 + compressedSize, fails the stream.
void stream_open_memory(const void* block, uint32_t size);
// Opens over a file positioned at a StreamHeader: reads the header and, at
// once, the first min(8192, T) compressed bytes. The caller opens, positions
// and closes the file; the stream only reads it.
void stream_open_file(HFILE file);
// The byte at the current position; the position advances by one.
inline uint8_t stream_get_byte();
// count calls of stream_get_byte, the bytes stored into buffer in order.
void stream_read(void* buffer, uint32_t count);
// When the position is below N, discards bytes until the position equals
// offset; an offset behind the position or beyond N fails the stream.
void stream_skip_to(uint32_t offset);
// Bytes delivered since the open.
inline uint32_t stream_position();
// N of the open stream.
inline uint32_t stream_size();
// Whether the stream is in the failed state.
inline bool stream_failed();

// Why the stream failed: the first fault it met since the open.
enum StreamFault {
  STREAM_OK = 0,
  STREAM_BAD_BLOCK,        // memory open: block above 8 + 8192 bytes, or shorter than its header says
  STREAM_READ_FAILED,      // the header or a refill could not be read whole
  STREAM_BAD_COUNT,        // a code's count above its alphabet (19, 510, 14)
  STREAM_BAD_SYMBOL,       // the symbol of a one-symbol form outside its alphabet
  STREAM_BAD_LENGTH,       // a code length above 16
  STREAM_BAD_ZERO_RUN,     // a run of zero lengths past the end of its alphabet
  STREAM_OVERSUBSCRIBED,   // code lengths that claim more than the whole code space
  STREAM_INCOMPLETE,       // code lengths that leave part of the code space unused
  STREAM_BAD_DISTANCE,     // a match reaching before the first byte of the stream
  STREAM_PAST_END,         // a byte asked for at or beyond N, or a skip backwards or beyond N
};
StreamFault stream_fault();
// Whether the codes decoded so far took bits behind the T compressed bytes.
// The decoder reads zero bits there and goes on, as the format has it; a
// stream whose data needs them does not keep the format's rule that its T
// bytes cover every bit it uses, which is what a stream cut short behind an
// intact header looks like. The stream does not fail for it: the run control
// asks.
bool stream_overran();
// What is wrong with a stream, in words for a message ("a match reaches
// before the first byte of the stream"): the fault's when there is one, else
// that its codes took bits behind its compressed bytes when overran, else "".
const char* stream_fault_text(StreamFault fault, bool overran);

// Skips to offset, at or behind the position and at most N, and tells whether
// every byte on the way decoded from the compressed bytes alone: false when
// the stream failed or took bits behind its T bytes (stream_overran). It
// goes in steps of 1 MiB and stops at the first that fails, so a stream cut
// short, or one whose N was damaged upwards, is not decoded over zero bits
// for up to 4 GiB.
bool stream_skip_whole(uint32_t offset);

// Decodes the next chunk into the window and delivers its first byte; called
// by stream_get_byte when the window is used up, or fails the stream (and
// returns 0) when the position has reached N.
uint8_t stream_next_chunk();

// The state the inline operations touch; the decoder's own state lives in
// stream.cpp.
struct StreamDelivery {
  const uint8_t* window;  // the decoded chunk
  uint32_t chunkPos;      // next byte of the chunk to deliver
  uint32_t chunkEnd;      // bytes in the chunk; chunkPos == chunkEnd: decode next
  uint32_t position;      // bytes delivered since the open
  uint32_t decompressedSize;  // N
  bool failed;
};
extern StreamDelivery stream_delivery;

inline uint8_t stream_get_byte() {
  StreamDelivery& d = stream_delivery;
  if (d.chunkPos < d.chunkEnd) {
    d.position++;
    return d.window[d.chunkPos++];
  }
  return stream_next_chunk();
}
inline uint32_t stream_position() { return stream_delivery.position; }
inline uint32_t stream_size() { return stream_delivery.decompressedSize; }
inline bool stream_failed() { return stream_delivery.failed; }

// The whole stream as the source of the package walker (package/entries.h).
struct StreamSource {
  uint32_t position() const { return stream_position(); }
  uint32_t size() const { return stream_size(); }
  void read(void* buffer, uint32_t count) { stream_read(buffer, count); }
  bool failed() const { return stream_failed(); }
  bool skip_to(uint32_t offset) { return stream_skip_whole(offset); }
};

// The stream's bytes up to position end (an entry's entryEnd): the source
// that the package's walkers read an entry's data from (package/patch.h).
struct StreamSpan {
  uint32_t end;
  uint32_t left() const { return stream_position() < end ? end - stream_position() : 0; }
  uint8_t get_byte() { return stream_get_byte(); }
  void read(void* buffer, uint32_t count) { stream_read(buffer, count); }
  void skip(uint32_t count) { stream_skip_to(stream_position() + count); }
  bool failed() const { return stream_failed(); }
};
