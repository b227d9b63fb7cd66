// Walking the package stream: the PackageHeader at its start, then the
// entries, each an EntryRecord and its data up to its entryEnd.
//
// One walker reads every package: the engine's verify, check and apply
// passes and the builder's inspect. Like the patch walker (patch.h) it is a
// template on its source and on what it hands each entry to, and does no I/O
// of its own. It holds every rule of the layout that does not depend on what
// an entry does: a record lies wholly within the stream, its names hold
// their NULs, its entryEnd lies between the end of the record and the end of
// the stream, and whatever handles the entry leaves the stream at or before
// entryEnd, from where the walk moves on to the next record.
//
// Source, the package stream (decompressed) in order:
//   position()       bytes taken since the stream's start
//   size()           N, the stream's length
//   read(buffer, n)  the next n bytes
//   failed()         whether the bytes taken so far cannot be trusted
//   skip_to(offset)  passes over bytes up to offset; false when the stream
//                    failed on the way (or whatever else the source holds
//                    against the bytes it passed over)
//
// Visitor, what is done with each entry:
//   data(index, record, source)  the entry's data: the source stands right
//                                behind the record; may read the data, up to
//                                entryEnd, or leave it; false stops the walk
//   done(index, record)          after the walk has moved to entryEnd
//   entry_end(record, recordEnd) optional: the stream position where the
//                                entry ends, for a visitor that knows its
//                                64-bit data size; without it the walk takes
//                                the position entryEnd names (package/large.h)
#pragma once

#include <stdint.h>

#include "package/large.h"
#include "package/records.h"

// How a walk ended.
enum PackageWalkEnd {
  PACKAGE_WALK_DONE = 0,
  PACKAGE_WALK_PAST_END,           // a record runs past the end of the stream
  PACKAGE_WALK_TITLE_UNTERMINATED, // the title has no NUL within its field
  PACKAGE_WALK_NAME_UNTERMINATED,  // a name field of a record has no NUL
  PACKAGE_WALK_END_OUTSIDE,        // an entryEnd before the end of its record or beyond N
  PACKAGE_WALK_DATA_OVERRUN,       // the entry's data was read beyond its entryEnd
  PACKAGE_WALK_SOURCE_FAILED,      // the source failed: what was read is not the stream
  PACKAGE_WALK_STOPPED,            // the visitor stopped it
};
// What the end means, in words for a message.
const char* package_walk_text(PackageWalkEnd end);

// Reads the PackageHeader at the start of the stream.
template <class Source>
PackageWalkEnd package_header_read(Source& source, PackageHeader* header) {
  if (source.size() - source.position() < PACKAGE_HEADER_SIZE) return PACKAGE_WALK_PAST_END;
  uint8_t bytes[PACKAGE_HEADER_SIZE];
  source.read(bytes, PACKAGE_HEADER_SIZE);
  package_header_parse(bytes, header);
  if (source.failed()) return PACKAGE_WALK_SOURCE_FAILED;
  if (!package_header_terminated(*header)) return PACKAGE_WALK_TITLE_UNTERMINATED;
  return PACKAGE_WALK_DONE;
}

// Walks entryCount entries from the source's position, each record read into
// *entry (which the visitor may change: the walk keeps the entryEnd that it
// read). *index is the entry being walked when the walk ends (entryCount
// when it is done).
template <class Source, class Visitor>
PackageWalkEnd entry_walk(Source& source, uint16_t entryCount, EntryRecord* entry, Visitor& visitor,
                          uint32_t* index) {
  for (*index = 0; *index < entryCount; ++*index) {
    if (source.size() - source.position() < ENTRY_RECORD_SIZE) return PACKAGE_WALK_PAST_END;
    uint8_t bytes[ENTRY_RECORD_SIZE];
    source.read(bytes, ENTRY_RECORD_SIZE);
    entry_record_parse(bytes, entry);
    if (source.failed()) return PACKAGE_WALK_SOURCE_FAILED;
    if (!entry_record_terminated(*entry)) return PACKAGE_WALK_NAME_UNTERMINATED;
    // The position the entryEnd field names (package/large.h); a visitor
    // that knows the entry's 64-bit data size (an EXT_SIZES in front) says
    // where it ends instead, or UINT64_MAX when the record disagrees.
    const uint64_t recordEnd = source.position();
    uint64_t entryEnd;
    if constexpr (requires { visitor.entry_end(*entry, recordEnd); })
      entryEnd = visitor.entry_end(*entry, recordEnd);
    else
      entryEnd = entry_end_position(entry->entryEnd, recordEnd);
    if (entryEnd > source.size()) return PACKAGE_WALK_END_OUTSIDE;
    if (!visitor.data(*index, *entry, source)) return PACKAGE_WALK_STOPPED;
    if (source.failed()) return PACKAGE_WALK_SOURCE_FAILED;
    if (source.position() > entryEnd) return PACKAGE_WALK_DATA_OVERRUN;
    // Within the source's size, so in the type of its positions.
    if (!source.skip_to(static_cast<decltype(source.size())>(entryEnd))) return PACKAGE_WALK_SOURCE_FAILED;
    visitor.done(*index, *entry);
  }
  return PACKAGE_WALK_DONE;
}
