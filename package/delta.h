// The delta entry: an update whose commands copy from anywhere in the old
// file, from other files of the old installation, or add a difference to old
// bytes. It travels as an entry of type ENT_EXTENSION, which an engine that
// knows only the base format skips whole; docs/format-delta.md describes it.
//
// Entry data:
//   "PRVX", version 1, kind EXT_DELTA        6 bytes
//   sourceCount                              1 byte, 1 to DELTA_MAX_SOURCES
//   sources 1 .. sourceCount-1               name length (1), name, size (4)
//   segments                                 each: controlSize, diffSize,
//                                            literalSize (4 bytes each), then
//                                            the three parts in that order
//   terminator                               a segment header of three zeros
// Source 0 is the file that the target search found.
//
// Kind EXT_DELTA_ADD makes a new file the way ENT_ADD does, from other old
// files only: it has no found target, so its table names every source, 0 to
// sourceCount-1, and the rest is the same. It is a kind of its own rather
// than an EXT_DELTA with an empty old name so that an engine that knows only
// EXT_DELTA refuses the package whole, before anything changes, instead of
// looking for a file without a name.
//
// A control command is a varint head, length << 3 | op: bits 0-1 the kind
// (DELTA_COPY, DELTA_ADD, DELTA_INSERT), bit 2 DELTA_SWITCH_SOURCE. COPY and
// ADD then give where they read: with the switch, the source index and an
// absolute offset (varints); without it, a zigzag varint displacement from
// the cursor, the end of the last COPY or ADD in the current source. ADD
// takes one difference byte per output byte (output = old + difference, mod
// 256) from the diff part; INSERT takes its bytes from the literal part.
// Varints are LEB128: 7 bits a byte, low first, at most 5 bytes.
#pragma once

#include <stdint.h>

// ENT_EXTENSION, the "PRVX" head and its version are the extension's
// (docs/format-extension.md); EXT_DELTA is one of its kinds.
#include "package/extension.h"
#include "package/fields.h"
#include "package/names.h"

constexpr uint8_t DELTA_COPY = 0;
constexpr uint8_t DELTA_ADD = 1;
constexpr uint8_t DELTA_INSERT = 2;
constexpr uint8_t DELTA_KIND_MASK = 3;
constexpr uint8_t DELTA_SWITCH_SOURCE = 4;
constexpr uint32_t DELTA_OP_BITS = 3;

// The source table: the found target and at most 15 other files, so that
// the engine keeps every name in fixed memory.
constexpr uint32_t DELTA_MAX_SOURCES = 16;
constexpr uint32_t DELTA_MAX_NAME = 127;

// A segment's three parts together: the engine holds one segment at a time
// in a buffer of this size. Larger segments gain nothing under -lh5-, whose
// window is 8 KiB.
constexpr uint32_t DELTA_SEGMENT_MAX = 65536;
constexpr uint32_t DELTA_SEGMENT_HEADER_SIZE = 12;

// The longest varint: 35 bits, enough for a 32-bit length and the op bits;
// in an entry that an EXT_SIZES sizes (package/large.h), 64 bits, for the
// offsets and lengths of a file of 4 GiB or more.
constexpr uint32_t DELTA_VARINT_MAX_BYTES = 5;
constexpr uint32_t DELTA_WIDE_VARINT_MAX_BYTES = LEB128_MAX_BYTES;

// --- Reading the commands --------------------------------------------------------
// The engine, which holds one segment at a time, and the builder's listing
// of a package read the commands with the same code.

// A varint of the commands: LEB128 of at most DELTA_VARINT_MAX_BYTES bytes
// from *p up to end, or DELTA_WIDE_VARINT_MAX_BYTES when wide.
inline bool delta_varint(const uint8_t** p, const uint8_t* end, uint64_t* value, bool wide) {
  return wide ? leb128_get<DELTA_WIDE_VARINT_MAX_BYTES>(p, end, value)
              : leb128_get<DELTA_VARINT_MAX_BYTES>(p, end, value);
}

// Where the commands stand between segments: the current source, the cursor
// in it (behind the last COPY or ADD there) and the output bytes so far.
struct DeltaPosition {
  bool wide;  // varints of 64 bits: the entry is sized by an EXT_SIZES
  uint32_t source;
  uint64_t cursor;
  uint64_t produced;
};

enum DeltaSegmentEnd : uint8_t { DELTA_SEGMENT_DONE, DELTA_SEGMENT_MALFORMED, DELTA_SEGMENT_STOPPED };

// The top bit of a segment header's diffSize field: the difference part is
// run-coded (the field's other bits are its size). Its items are a run byte
// r and one difference byte: r zero differences come first (r below 255),
// or with r = 255 a varint v follows and 255 + v zeros come first; every
// difference after the last item is zero. The differences of a native
// binary whose addresses moved are mostly zeros with a few bytes between
// them: coded, a segment holds about ten times the output, and the package
// is smaller (by 7.6% for a 9.6 MB binary, 8.2% for a tree of 6,283 files).
constexpr uint32_t DELTA_DIFF_RUNS = 0x80000000u;
constexpr uint8_t DELTA_RUN_LONG = 255;

struct DeltaSegmentSizes {
  uint32_t controlSize, diffSize, literalSize;
  bool diffRuns;
  uint64_t total() const { return uint64_t(controlSize) + diffSize + literalSize; }
};

// The three sizes of a segment header of DELTA_SEGMENT_HEADER_SIZE bytes.
inline DeltaSegmentSizes delta_segment_sizes(const uint8_t* header) {
  const uint32_t diffField = get_le32(header + 4);
  return {get_le32(header), diffField & ~DELTA_DIFF_RUNS, get_le32(header + 8), (diffField & DELTA_DIFF_RUNS) != 0};
}

// The differences of a run-coded part, in order. zeros counts the zero
// differences before the item's byte at p; past the last item (coded false)
// every difference is zero.
struct DeltaRuns {
  const uint8_t* p;
  const uint8_t* end;
  uint64_t zeros;
  bool coded;

  // Reads the next item's run; false when the item is cut short.
  bool next() {
    coded = p < end;
    if (!coded) return true;
    zeros = *p++;
    if (zeros == DELTA_RUN_LONG) {
      uint64_t more;
      if (!delta_varint(&p, end, &more, false)) return false;
      zeros += more;
    }
    return p < end;
  }
  // Adds the next n differences to out[0, n), in place; with out null,
  // passes over them. Returns how many of them are items' bytes. The walk
  // checks every item before the first command, so next() cannot fail.
  uint64_t take(uint8_t* out, uint64_t n) {
    uint64_t bytes = 0;
    while (coded && zeros < n) {
      n -= zeros + 1;
      if (out) {
        out += zeros;
        *out++ += *p;
      }
      p++;
      bytes++;
      next();
    }
    if (coded) zeros -= n;
    return bytes;
  }
};

// Carries out the commands of one segment: its three parts lie at segment,
// of the sizes its header gives (controlSize at least 1, the sum at most
// DELTA_SEGMENT_MAX, checked by the caller). sizeOf(index) is
// the size of source index, below sourceCount; the output may not pass
// newSize. Every count and offset is checked before the sink sees it:
// copy(source, offset, length), add(source, offset, differences, length),
// add_runs(source, offset, runs, length) (an ADD of a run-coded segment: its
// differences are the next length of runs, which the sink may take or leave)
// and insert(bytes, length) return false when they failed to read or write,
// which stops the walk (DELTA_SEGMENT_STOPPED).
template <class Sizes, class Sink>
DeltaSegmentEnd delta_segment_walk(const uint8_t* segment, const DeltaSegmentSizes& sizes, uint32_t sourceCount,
                                   const Sizes& sizeOf, uint64_t newSize, DeltaPosition* at, Sink& sink) {
  const uint8_t* p = segment;
  const uint8_t* controlEnd = p + sizes.controlSize;
  const uint8_t* diff = controlEnd;
  const uint8_t* diffEnd = diff + sizes.diffSize;
  const uint8_t* literal = diffEnd;
  const uint8_t* literalEnd = literal + sizes.literalSize;
  // Run-coded differences: every item whole, before any command runs, and
  // span, the differences up to the last item's byte, which the segment's
  // ADDs must take.
  DeltaRuns runs{diff, diffEnd, 0, false};
  uint64_t span = 0, added = 0;
  if (sizes.diffRuns) {
    for (DeltaRuns check = runs;; check.p++) {
      if (!check.next()) return DELTA_SEGMENT_MALFORMED;
      if (!check.coded) break;
      span += check.zeros + 1;
    }
    runs.next();
  }
  while (p < controlEnd) {
    uint64_t head;
    if (!delta_varint(&p, controlEnd, &head, at->wide)) return DELTA_SEGMENT_MALFORMED;
    uint64_t length = head >> DELTA_OP_BITS;
    uint8_t kind = uint8_t(head & DELTA_KIND_MASK);
    bool switching = (head & DELTA_SWITCH_SOURCE) != 0;
    // Wide varints carry offsets beyond 4 GiB; a command's length stays
    // below 2^32 in either form.
    if (length == 0 || length > 0xFFFFFFFFu || length > newSize - at->produced) return DELTA_SEGMENT_MALFORMED;
    if (kind == DELTA_INSERT) {
      if (switching || length > uint64_t(literalEnd - literal)) return DELTA_SEGMENT_MALFORMED;
      if (!sink.insert(literal, uint32_t(length))) return DELTA_SEGMENT_STOPPED;
      literal += length;
    } else if (kind == DELTA_COPY || kind == DELTA_ADD) {
      uint64_t offset;
      if (switching) {
        uint64_t index;
        if (!delta_varint(&p, controlEnd, &index, at->wide) || index >= sourceCount) return DELTA_SEGMENT_MALFORMED;
        if (!delta_varint(&p, controlEnd, &offset, at->wide)) return DELTA_SEGMENT_MALFORMED;
        at->source = uint32_t(index);
      } else {
        uint64_t z;
        if (!delta_varint(&p, controlEnd, &z, at->wide)) return DELTA_SEGMENT_MALFORMED;
        // A displacement from the cursor, zigzag-coded; it may not lead
        // in front of the source's start.
        const uint64_t move = zigzag_decode(z);
        if ((z & 1) && (z >> 1) >= at->cursor) return DELTA_SEGMENT_MALFORMED;
        offset = at->cursor + move;
      }
      uint64_t size = sizeOf(at->source);
      if (offset > size || length > size - offset) return DELTA_SEGMENT_MALFORMED;
      if (kind == DELTA_ADD && sizes.diffRuns) {
        added += length;
        if (!sink.add_runs(at->source, offset, runs, uint32_t(length))) return DELTA_SEGMENT_STOPPED;
      } else if (kind == DELTA_ADD) {
        if (length > uint64_t(diffEnd - diff)) return DELTA_SEGMENT_MALFORMED;
        if (!sink.add(at->source, offset, diff, uint32_t(length))) return DELTA_SEGMENT_STOPPED;
        diff += length;
      } else if (!sink.copy(at->source, offset, uint32_t(length))) {
        return DELTA_SEGMENT_STOPPED;
      }
      at->cursor = offset + length;
    } else {
      return DELTA_SEGMENT_MALFORMED;
    }
    at->produced += length;
  }
  // Every byte of the segment belongs to one of its commands.
  if ((sizes.diffRuns ? added < span : diff != diffEnd) || literal != literalEnd) return DELTA_SEGMENT_MALFORMED;
  return DELTA_SEGMENT_DONE;
}

// --- The entry's walk ------------------------------------------------------------
// The engine, which reads an entry's data from the package stream, and the
// builder's listing, which holds it whole, walk the source table and the
// segments with the same code. The data comes from a source:
//   take(room, n)  the next n bytes of the entry's data, read into room (n
//                  bytes of room) or where they lie; null when the data ends
//                  before them or cannot be read
//   at_end()       whether the data ends here

// Why a walk ended.
enum DeltaWalkEnd : uint8_t {
  DELTA_WALK_DONE,
  DELTA_WALK_SOURCE_COUNT,    // a table of no source or of more than DELTA_MAX_SOURCES
  DELTA_WALK_SOURCE_TABLE,    // a name's length out of range, or the table cut short
  DELTA_WALK_SOURCE_NUL,      // a name that holds a NUL
  DELTA_WALK_SOURCE_OUTSIDE,  // a name that reaches outside the installation
  DELTA_WALK_NO_TERMINATOR,   // the data ends before the terminator
  DELTA_WALK_SEGMENT_SIZES,   // a segment without control bytes, or longer than allowed or than the data
  DELTA_WALK_COMMAND,         // a command breaks the format (delta_segment_walk)
  DELTA_WALK_STOPPED,         // the sink failed to read or write
  DELTA_WALK_TRAILING,        // bytes behind the terminator
  DELTA_WALK_LENGTH,          // the commands make another size than newSize
};

// The sources as the table gives them.
struct DeltaSourceTable {
  uint32_t count;  // sourceCount
  uint32_t read;   // the sources read so far: on a failure, the index of the one that broke the table
  // NUL-terminated names; source 0 of an EXT_DELTA is the target that the
  // search found, which the table does not name: empty here.
  char name[DELTA_MAX_SOURCES][NAME_SIZE_MAX];  // source 0 may be a long name
  uint64_t size[DELTA_MAX_SOURCES];  // the bytes each source must have
  bool wide;  // varints of 64 bits: the entry is sized by an EXT_SIZES (set by the caller)
};

// Reads the source table of an entry of kind EXT_DELTA or EXT_DELTA_ADD,
// from the byte behind the "PRVX" head on; an EXT_DELTA's source 0 has
// oldSize bytes. A source is only read, never written, but its name must
// still be one inside the installation.
template <class Source>
DeltaWalkEnd delta_sources_read(Source& data, uint8_t kind, uint64_t oldSize, DeltaSourceTable* table) {
  uint8_t countByte;
  const uint8_t* q = data.take(&countByte, 1);
  table->read = 0;
  table->wide = false;
  table->count = q ? *q : 0;
  if (table->count < 1 || table->count > DELTA_MAX_SOURCES) return DELTA_WALK_SOURCE_COUNT;
  if (kind == EXT_DELTA) {
    table->name[0][0] = 0;
    table->size[0] = oldSize;
    table->read = 1;
  }
  for (; table->read < table->count; table->read++) {
    char* name = table->name[table->read];
    uint8_t room[DELTA_MAX_NAME];
    q = data.take(room, 1);
    const uint32_t length = q ? *q : 0;
    if (length < 1 || length > DELTA_MAX_NAME || (q = data.take(room, length)) == nullptr)
      return DELTA_WALK_SOURCE_TABLE;
    memset(name, 0, DELTA_MAX_NAME + 1);
    memcpy(name, q, length);
    uint8_t size[4];
    if ((q = data.take(size, 4)) == nullptr) return DELTA_WALK_SOURCE_TABLE;
    table->size[table->read] = get_le32(q);
    if (memchr(name, 0, length) != nullptr) return DELTA_WALK_SOURCE_NUL;
    // No delta reads the undo's kept versions: they are no file of the tree.
    if (!name_inside_installation(name, false) || name_in_undo_folder(name)) return DELTA_WALK_SOURCE_OUTSIDE;
  }
  return DELTA_WALK_DONE;
}

// Walks the segments behind the source table up to the terminator, checking
// every count and offset before the sink sees it (delta_segment_walk), and
// tells the sink segment(sizes) behind each segment's commands. room holds
// DELTA_SEGMENT_MAX bytes for a source that reads into it.
template <class Source, class Sink>
DeltaWalkEnd delta_segments_walk(Source& data, const DeltaSourceTable& table, uint64_t newSize, uint8_t* room,
                                 Sink& sink) {
  DeltaPosition at{table.wide, 0, 0, 0};
  auto sizeOf = [&table](uint32_t index) { return table.size[index]; };
  for (;;) {
    uint8_t headerRoom[DELTA_SEGMENT_HEADER_SIZE];
    const uint8_t* header = data.take(headerRoom, DELTA_SEGMENT_HEADER_SIZE);
    if (header == nullptr) return DELTA_WALK_NO_TERMINATOR;
    const DeltaSegmentSizes sizes = delta_segment_sizes(header);
    const uint64_t total = sizes.total();
    if (total == 0 && !sizes.diffRuns) break;
    if (sizes.controlSize == 0 || total > DELTA_SEGMENT_MAX) return DELTA_WALK_SEGMENT_SIZES;
    const uint8_t* segment = data.take(room, uint32_t(total));
    if (segment == nullptr) return DELTA_WALK_SEGMENT_SIZES;
    switch (delta_segment_walk(segment, sizes, table.count, sizeOf, newSize, &at, sink)) {
      case DELTA_SEGMENT_DONE: break;
      case DELTA_SEGMENT_MALFORMED: return DELTA_WALK_COMMAND;
      case DELTA_SEGMENT_STOPPED: return DELTA_WALK_STOPPED;
    }
    sink.segment(sizes);
  }
  if (!data.at_end()) return DELTA_WALK_TRAILING;
  if (at.produced != newSize) return DELTA_WALK_LENGTH;
  return DELTA_WALK_DONE;
}

// An entry's data held whole in memory, as a source for the walks.
struct DeltaDataInMemory {
  const uint8_t* p;
  const uint8_t* end;
  const uint8_t* take(uint8_t*, uint32_t n) {
    if (uint64_t(end - p) < n) return nullptr;
    const uint8_t* at = p;
    p += n;
    return at;
  }
  bool at_end() const { return p == end; }
};
