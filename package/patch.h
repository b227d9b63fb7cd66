// The patch command stream of an update entry: a forward-only edit script that
// turns the old version of a file into the new one. The old file is consumed
// strictly in order and the output grows only at its end.
//
// Command byte: bits 7-6 the kind, bits 5-0 the count (1-63). A count field of
// 0 means a 16-bit count follows, low byte first (1-65535); a 16-bit 0 there
// is the terminator, whatever the kind bits say. INSERT and REPLACE carry
// their count of data bytes behind the count. The writer of commands is the
// builder's, in package/writer.h; the reader of them is patch_walk below.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t PATCH_SKIP = 0x00;     // pass over count old bytes
constexpr uint8_t PATCH_COPY = 0x40;     // copy count old bytes to the output
constexpr uint8_t PATCH_INSERT = 0x80;   // output count data bytes
constexpr uint8_t PATCH_REPLACE = 0xC0;  // output count data bytes, pass over count old bytes
constexpr uint8_t PATCH_KIND_MASK = 0xC0;
constexpr uint8_t PATCH_COUNT_MASK = 0x3F;
constexpr uint32_t PATCH_MAX_COUNT = 65535;


// --- Walking a patch command stream -------------------------------------------
//
// One walker reads every patch command stream: the engine's patching and its
// check of a package, the builder's inspect and its diff. It is a template on
// its source and its sink, so the command loop is compiled into each caller
// with no call through a pointer per command, and it does no I/O of its own.
//
// Source, the stream's bytes in order (an entry's data up to its entryEnd,
// or a patch in memory):
//   left()        how many bytes may still be taken, as an unsigned count
//   get_byte()    the next byte
//   failed()      whether the bytes taken so far cannot be trusted
// and what the sink takes data bytes with (read, skip), as the sink needs.
//
// Sink, what the commands do; each returns false to stop the walk:
//   skip(count)           PATCH_SKIP: count old bytes passed over
//   copy(count)           PATCH_COPY: count old bytes to the output
//   insert(source, count) PATCH_INSERT: count data bytes, taken from source
//   replace(source, count) PATCH_REPLACE: count data bytes, then count old
//                         bytes passed over
// A count is 1 to 65535, and source holds the count data bytes of an insert
// or a replace before the sink is called: the sink takes all of them (reads
// or skips them) or stops the walk.

// How a walk ended.
enum PatchWalkEnd {
  PATCH_WALK_DONE = 0,       // at the terminator, which the walk has read
  PATCH_WALK_TRUNCATED,      // a command or its data runs past what the source holds
  PATCH_WALK_SOURCE_FAILED,  // the source failed: what was read is not the stream
  PATCH_WALK_STOPPED,        // the sink stopped it
};

// What the end means, in words for a message about an update entry.
const char* patch_walk_text(PatchWalkEnd end);

template <class Source, class Sink>
PatchWalkEnd patch_walk(Source& source, Sink& sink) {
  for (;;) {
    if (source.left() < 1) return PATCH_WALK_TRUNCATED;
    uint8_t b = source.get_byte();
    uint32_t count = b & PATCH_COUNT_MASK;
    if (count == 0) {
      if (source.left() < 2) return PATCH_WALK_TRUNCATED;
      uint8_t lo = source.get_byte();
      uint8_t hi = source.get_byte();
      count = uint32_t(lo | hi << 8);
    }
    if (source.failed()) return PATCH_WALK_SOURCE_FAILED;
    if (count == 0) return PATCH_WALK_DONE;  // the terminator, whatever its kind bits
    bool go;
    switch (b & PATCH_KIND_MASK) {
      case PATCH_SKIP: go = sink.skip(count); break;
      case PATCH_COPY: go = sink.copy(count); break;
      case PATCH_INSERT:
        if (source.left() < count) return PATCH_WALK_TRUNCATED;
        go = sink.insert(source, count);
        break;
      default:  // PATCH_REPLACE
        if (source.left() < count) return PATCH_WALK_TRUNCATED;
        go = sink.replace(source, count);
        break;
    }
    if (!go) return PATCH_WALK_STOPPED;
  }
}

// A patch command stream in memory, as a source.
struct PatchBytes {
  const uint8_t* data;
  size_t size;
  size_t pos;  // the next byte to take
  size_t left() const { return size - pos; }
  uint8_t get_byte() { return data[pos++]; }
  bool failed() const { return false; }
  void skip(uint32_t count) { pos += count; }
};

// The validating sink: it passes over the data bytes and does nothing else,
// so a walk with it tells whether the stream is whole.
struct PatchCheck {
  bool skip(uint32_t) { return true; }
  bool copy(uint32_t) { return true; }
  template <class Source>
  bool insert(Source& source, uint32_t count) {
    source.skip(count);
    return true;
  }
  template <class Source>
  bool replace(Source& source, uint32_t count) {
    source.skip(count);
    return true;
  }
};

// The counting sink: what a patch does, counted in bytes.
struct PatchStats {
  uint64_t copied = 0;    // PATCH_COPY: old bytes copied to the output
  uint64_t inserted = 0;  // PATCH_INSERT: data bytes output
  uint64_t replaced = 0;  // PATCH_REPLACE: data bytes output, as many old bytes passed over
  uint64_t skipped = 0;   // PATCH_SKIP: old bytes passed over
  uint64_t commands = 0;  // commands, the terminator not counted
  uint64_t oldConsumed() const { return copied + replaced + skipped; }
  uint64_t newProduced() const { return copied + inserted + replaced; }

  bool skip(uint32_t count) {
    commands++;
    skipped += count;
    return true;
  }
  bool copy(uint32_t count) {
    commands++;
    copied += count;
    return true;
  }
  template <class Source>
  bool insert(Source& source, uint32_t count) {
    source.skip(count);
    commands++;
    inserted += count;
    return true;
  }
  template <class Source>
  bool replace(Source& source, uint32_t count) {
    source.skip(count);
    commands++;
    replaced += count;
    return true;
  }
};
