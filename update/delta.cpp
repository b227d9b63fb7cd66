// Delta entries (package/delta.h): the walk over their data, shared by the
// check of the first pass and the patching of the apply pass, and the sink
// that patches.
//
// Fixed memory: one segment buffer of DELTA_SEGMENT_MAX bytes, the source
// table (DELTA_MAX_SOURCES names of 128 bytes and their sizes) and one block
// of old bytes; old bytes are copied from the sources' maps (read-only views
// of the files, not memory of ours) straight into the OutputWriter's buffer,
// or read in blocks where a source cannot be mapped, and at most one source
// file is open at a time.
#include <string.h>

#include "lh5/stream.h"
#include "package/delta.h"
#include "package/large.h"
#include "update/group.h"
#include "update/output.h"
#include "update/update.h"

namespace {

// The old bytes last read: a delta's commands copy short runs of a source
// at nearby offsets, mostly forward, so one large positioned read serves
// many of them.
constexpr uint32_t DELTA_READ_BLOCK = 65536;

struct DeltaState {
  DeltaSourceTable sources;  // source 0 of an EXT_DELTA is the found target
  HFILE pending[DELTA_MAX_SOURCES];    // the write group's file that makes a source, else 0
  uint8_t segment[DELTA_SEGMENT_MAX];  // the three parts of one segment
  uint8_t block[DELTA_READ_BLOCK];     // bytes [blockStart, blockStart + blockLength) of the open source
  uint64_t blockStart;
  uint32_t blockLength;
};
DeltaState delta;

// Reads count bytes of entry data when they lie before entryEnd.
bool data_read(uint32_t entryEnd, void* buffer, uint32_t count) {
  if (entryEnd - stream_position() < count) return false;
  stream_read(buffer, count);
  return !stream_failed();
}

// The entry's data in the package stream, up to entryEnd, as the walks
// read it: every piece into the room they give.
struct StreamData {
  uint32_t entryEnd;
  const uint8_t* take(uint8_t* room, uint32_t n) { return data_read(entryEnd, room, n) ? room : nullptr; }
  bool at_end() const { return stream_position() == entryEnd; }
};

// Reads the source table into delta.sources. An EXT_DELTA's source 0 is
// its target, with the entry's oldSize and, for now, its stored oldName; an
// EXT_DELTA_ADD names every source.
bool read_sources(const EntryRecord& entry, uint8_t kind) {
  StreamData data{entry.entryEnd};
  if (delta_sources_read(data, kind, entry.oldSize, &delta.sources) != DELTA_WALK_DONE) return false;
  delta.sources.wide = entry_sized;
  if (kind == EXT_DELTA) memcpy(delta.sources.name[0], entry.oldName, strlen(entry.oldName) + 1);
  return true;
}

// Walks the data behind the source table (delta_segments_walk).
template <class Sink>
PatchResult delta_walk(const EntryRecord& entry, Sink& sink) {
  StreamData data{entry.entryEnd};
  switch (delta_segments_walk(data, delta.sources, entry.newSize, delta.segment, sink)) {
    case DELTA_WALK_DONE: return PATCH_DONE;
    case DELTA_WALK_STOPPED: return PATCH_IO_FAILED;
    default: return PATCH_MALFORMED;
  }
}

// Accepts every command: the walk's own checks are the test.
struct CheckSink {
  bool copy(uint32_t, uint64_t, uint32_t) { return true; }
  bool add(uint32_t, uint64_t, const uint8_t*, uint32_t) { return true; }
  bool add_runs(uint32_t, uint64_t, DeltaRuns&, uint32_t) { return true; }
  bool insert(const uint8_t*, uint32_t) { return true; }
  void segment(const DeltaSegmentSizes&) {}
};

// Produces the output: old bytes copied from the mapped sources, or where a
// source cannot be mapped read with positioned reads, into the
// OutputWriter's buffer, the checksum (and with the entry's file info its
// digest) folded in on the way. A delta's commands may jump about a source
// and from one source to another, so each source that is mapped stays
// mapped (its file closed) until the entry ends: a command then costs a copy
// and no system call.
struct PatchSink {
  uint16_t* h;
  HFILE handle;
  int32_t openSource;  // the source being read, -1: none
  bool readOpen;       // handle is open: the source is read, not mapped
  bool lent;           // handle is the write group's, which closes it
  const uint8_t* views[DELTA_MAX_SOURCES];

  // Opens source index for reading; its size must be the one the package
  // gives, or it is not the file the delta was made from.
  bool open(uint32_t index) {
    if (int32_t(index) == openSource) return true;
    if (views[index] != nullptr) {
      close_read();
      openSource = int32_t(index);
      return true;
    }
    close_read();
    lent = delta.pending[index] != 0;
    if (lent) handle = delta.pending[index];
    else if (platform_open_read(delta.sources.name[index], &handle) != NO_ERROR) return false;
    readOpen = true;
    openSource = int32_t(index);
    delta.blockLength = 0;
    FILESTATUS3 status;
    if (DosQueryFileInfo(handle, FIL_STANDARD, &status, sizeof status) != NO_ERROR ||
        status.cbFile != delta.sources.size[index]) {
      close_read();
      return false;
    }
    const ULONGLONG end = status.cbFile;
    // A source of 4 GiB or more is read, not mapped: its pages would count
    // as the run's memory, gigabytes of them, for copies that mostly go
    // forward through it.
    const void* view;
    if (end <= BASE_SIZE_MAX && DosMapFile(handle, end, &view) == NO_ERROR) {
      views[index] = static_cast<const uint8_t*>(view);
      close_read();
      openSource = int32_t(index);
    }
    return true;
  }
  void close_read() {
    if (readOpen && !lent) DosClose(handle);
    readOpen = false;
    lent = false;
    openSource = -1;
  }
  void close() {
    close_read();
    for (uint32_t k = 0; k < DELTA_MAX_SOURCES; k++) {
      DosUnmapFile(views[k], delta.sources.size[k]);
      views[k] = nullptr;
    }
  }
  // Reads length old bytes at offset into the output, adding differences
  // when diff or runs is not null.
  bool take(uint32_t index, uint64_t offset, const uint8_t* diff, uint32_t length, DeltaRuns* runs = nullptr) {
    if (!open(index)) return false;
    // The walk checked offset + length against the source's size.
    const uint64_t size = delta.sources.size[index];
    const uint8_t* view = views[index];
    while (length > 0) {
      if (offset >= size) return false;
      uint64_t available = size - offset;
      if (view == nullptr) {
        if (offset < delta.blockStart || offset - delta.blockStart >= delta.blockLength) {
          // A block around offset, on a boundary of half a block: the
          // commands that follow read on from there or a little before; a
          // source no larger than a block is read whole at once.
          uint64_t start = offset - offset % (DELTA_READ_BLOCK / 2);
          if (size <= DELTA_READ_BLOCK) start = 0;
          else if (size - start < DELTA_READ_BLOCK) start = size - DELTA_READ_BLOCK;
          const uint32_t want = size - start < DELTA_READ_BLOCK ? uint32_t(size - start) : DELTA_READ_BLOCK;
          ULONG got = 0;
          if (DosReadAt(handle, start, delta.block, want, &got) != NO_ERROR || got != want) return false;
          delta.blockStart = start;
          delta.blockLength = want;
        }
        available = delta.blockStart + delta.blockLength - offset;
      }
      uint8_t* room;
      uint32_t n = out_reserve(length < available ? length : uint32_t(available), &room);
      if (view == nullptr) memcpy(room, delta.block + (offset - delta.blockStart), n);
      else if (DosCopyMapped(room, view + offset, n) != NO_ERROR) return false;
      offset += n;
      if (diff) {
        for (uint32_t k = 0; k < n; k++) room[k] = uint8_t(room[k] + diff[k]);
        diff += n;
      } else if (runs) {
        runs->take(room, n);
      }
      output_fold(h, room, n);
      length -= n;
    }
    return !out_failed();
  }
  bool copy(uint32_t index, uint64_t offset, uint32_t length) { return take(index, offset, nullptr, length); }
  bool add(uint32_t index, uint64_t offset, const uint8_t* diff, uint32_t length) {
    return take(index, offset, diff, length);
  }
  bool add_runs(uint32_t index, uint64_t offset, DeltaRuns& runs, uint32_t length) {
    return take(index, offset, nullptr, length, &runs);
  }
  bool insert(const uint8_t* bytes, uint32_t length) {
    output_fold(h, bytes, length);
    out_put_bytes(bytes, length);
    return !out_failed();
  }
  void segment(const DeltaSegmentSizes&) {}
};

// Runs the commands into the output from what the sources hold once the
// entries before this one are in place: a source that a pending entry of the
// write group makes is read from that entry's finished file, and the group
// is closed first when a pending entry touches a source otherwise. Every
// source's file is settled before any is read: closing the group closes the
// pending files.
PatchResult delta_output(const EntryRecord& entry, uint16_t* h) {
  for (uint32_t k = 0; k < delta.sources.count; k++) group_wait_for(delta.sources.name[k]);
  for (uint32_t k = 0; k < delta.sources.count; k++) delta.pending[k] = group_pending_output(delta.sources.name[k]);
  PatchSink sink{h, 0, -1, false, false, {}};
  PatchResult result = delta_walk(entry, sink);
  sink.close();
  return result;
}

PatchResult apply_delta(const EntryRecord& entry, uint64_t size, uint16_t* h) {
  if (!read_sources(entry, EXT_DELTA)) return PATCH_MALFORMED;
  // The target search may have found the file in a subdirectory: source 0
  // is where it was found. A file of another size is not the old version,
  // whatever its checksum says.
  memcpy(delta.sources.name[0], entry.oldName, strlen(entry.oldName) + 1);
  if (size != entry.oldSize) return PATCH_MALFORMED;
  return delta_output(entry, h);
}

PatchResult apply_delta_add(const EntryRecord& entry, uint16_t* h) {
  if (!read_sources(entry, EXT_DELTA_ADD)) return PATCH_MALFORMED;
  return delta_output(entry, h);
}

}  // namespace

uint8_t extension_kind_read(uint32_t entryEnd) {
  uint8_t header[EXT_HEADER_SIZE];
  if (!data_read(entryEnd, header, sizeof header)) return 0;
  if (memcmp(header, EXT_MAGIC, sizeof EXT_MAGIC) != 0 || header[4] != EXT_VERSION) return 0;
  return header[5];
}

bool delta_well_formed(const EntryRecord& entry, uint8_t kind) {
  CheckSink sink;
  return read_sources(entry, kind) && delta_walk(entry, sink) == PATCH_DONE;
}

void apply_delta_entry(EntryRecord* entry, uint16_t flags) {
  // The file is updated as an ENT_UPDATE is, and counted and listed as one:
  // all three names are checked, and the old version is kept under
  // backupName when the package asks for backups.
  EntryRecord update = *entry;
  update.type = ENT_UPDATE;
  update_entry_run(&update, flags, apply_delta);
}

void apply_delta_add_entry(const EntryRecord& entry) {
  // The file is made as an add is, and counted and listed as one.
  EntryRecord added = entry;
  added.type = ENT_ADD;
  add_entry_run(added, apply_delta_add);
}
