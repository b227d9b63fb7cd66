// The delta: entry data of a delta entry (package/delta.h), which copies from
// anywhere in the old file or in other old files and adds differences to old
// bytes.
//
// Matching follows bsdiff's idea: a suffix array over the old bytes finds
// exact matches, and each is extended forwards and backwards while more than
// half the bytes agree, so that a stretch of machine code whose addresses
// moved becomes one ADD whose differences are mostly zero. Long runs of zero
// difference become COPY commands, and the bytes between matched stretches
// INSERT.
//
// The search for exact matches is anchored_index.h's: in a large file that
// mostly stays, long stretches found by hashing and a suffix array of the
// old bytes near the edits only; else a suffix array of all the old bytes.
//
// Memory: the old bytes, the new bytes and the suffix array (4 bytes per old
// byte; 8 from 2 GiB on), so 5 * old + new bytes at most, and the delta
// itself.
// make_delta_files holds at most one window of each file (DELTA_WINDOW_NEW
// and DELTA_WINDOW_OLD below: 1.5 GiB in all), whatever the file sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace builder {

// What a delta does, counted in bytes.
struct DeltaStats {
  uint64_t copied = 0;    // COPY: old bytes output as they are
  uint64_t added = 0;     // ADD: old bytes output with a difference
  uint64_t changed = 0;   // of those, the bytes whose difference is not zero
  uint64_t inserted = 0;  // INSERT: literal bytes
  uint64_t commands = 0;
  uint64_t controlBytes = 0, diffBytes = 0, literalBytes = 0;  // the three parts
  uint64_t produced() const { return copied + added + inserted; }
};

// Writes delta entry data: the extension header, the source table, then the
// commands packed into segments, and the terminator.
class DeltaEncoder {
 public:
  // others: the sources besides the target (source 0), by engine name and
  // size, at most DELTA_MAX_SOURCES - 1 of them. With newFile the delta
  // makes a new file (EXT_DELTA_ADD): there is no target, and others are
  // every source, source 0 first, at most DELTA_MAX_SOURCES.
  DeltaEncoder(std::vector<uint8_t>* output,
               const std::vector<std::pair<std::string, uint32_t>>& others = {}, bool newFile = false);
  void copy(uint32_t source, uint64_t offset, uint64_t length);
  // The differences are new minus old bytes, modulo 256.
  void add(uint32_t source, uint64_t offset, const uint8_t* differences, uint64_t length);
  void insert(const uint8_t* bytes, uint64_t length);
  void finish();
  // Leaves room for the varints of 64 bits of a delta that an EXT_SIZES
  // sizes (package/large.h), whose offsets pass 4 GiB.
  void set_wide();
  const DeltaStats& stats() const { return s; }

 private:
  void command(uint8_t kind, uint32_t source, uint64_t offset, uint64_t length);
  void room_for(uint64_t control, uint64_t data);
  void flush();
  std::vector<uint8_t>* out;
  std::vector<uint8_t> control, diff, literal;  // the segment being filled; diff run-coded
  uint64_t pendingZeros = 0;                     // zero differences behind diff's last item
  uint32_t source = 0;
  uint64_t cursor = 0;
  uint64_t commandMax;  // the most control bytes a command takes
  DeltaStats s;
};

// Where the delta reads: the old bytes as one buffer, made of sources laid
// end to end (source k from starts[k] on; source 0 first).
struct DeltaOld {
  const uint8_t* data;
  uint64_t size;
  std::vector<uint64_t> starts = {0};
  // Offset of this buffer in source 0 (a window of a large file).
  uint64_t base = 0;
  // Where in this buffer the first new byte is expected to match.
  uint64_t expect = 0;
  // Whether source 0 is another file (the delta of a new file).
  bool newFile = false;
};

// Appends the commands that make newData from old to the encoder.
// progress, when set, is called with the new bytes done so far.
void delta_scan(const DeltaOld& old, const uint8_t* newData, uint64_t newSize, DeltaEncoder* encoder,
                const std::function<void(uint64_t)>& progress = {});

// The whole delta entry data from one old file in memory to a new one.
// progress, when set, is called with the new bytes done so far.
std::vector<uint8_t> make_delta(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                                uint64_t newSize, DeltaStats* stats = nullptr,
                                const std::function<void(uint64_t)>& progress = {});

// Old bytes from several files for make_delta: source 0 and the others laid
// end to end in data, source k from starts[k] on.
struct DeltaOldSources {
  std::vector<uint8_t> data;
  std::vector<uint64_t> starts = {0};
  std::vector<std::pair<std::string, uint32_t>> others;  // sources 1 on: engine name, size
  // A new file's delta: no old version, others names every source from 0 on.
  bool newFile = false;
};

// The whole delta entry data from several old files in memory to a new one.
std::vector<uint8_t> make_delta(const DeltaOldSources& old, const uint8_t* newData, uint64_t newSize,
                                DeltaStats* stats = nullptr);

// A delta entry's data read back, for inspect: its sources and what its
// commands take from each.
struct DeltaSourceUse {
  std::string name;  // engine name; "" for an update's source 0, the file its search finds
  uint64_t size = 0;
  uint64_t copied = 0, added = 0;  // bytes its COPY and ADD commands read
};
struct DeltaListing {
  uint8_t kind = 0;  // EXT_DELTA or EXT_DELTA_ADD
  std::vector<DeltaSourceUse> sources;
  uint64_t segments = 0;
  DeltaStats stats;
};

// Reads the data of a delta entry, from its "PRVX" head on: an update's
// source 0 has oldSize bytes, and the commands must make newSize. "" when
// it is well formed, else what breaks the format.
// With wide, an EXT_SIZES sizes the entry: its varints are 64 bits wide.
std::string delta_read(const uint8_t* data, size_t size, uint64_t oldSize, uint64_t newSize, bool wide,
                       DeltaListing* listing);

// Windows for files too large to diff whole: a new window and the old
// window around the same relative place, 32 MiB on either side.
constexpr uint64_t DELTA_WINDOW_NEW = 192ull << 20;
constexpr uint64_t DELTA_WINDOW_OLD = 256ull << 20;

struct DeltaWindows {
  uint64_t newWindow = DELTA_WINDOW_NEW;
  uint64_t oldWindow = DELTA_WINDOW_OLD;
};

// The delta entry data from the file oldPath to newPath, read in windows:
// the common start and end of the two files are copied without being held,
// and the rest is diffed one window pair at a time. False with a message on
// a read error.
bool make_delta_files(const std::string& oldPath, uint64_t oldSize, const std::string& newPath,
                      uint64_t newSize, const DeltaWindows& windows, std::vector<uint8_t>* out,
                      DeltaStats* stats, const std::function<void(uint64_t)>& progress,
                      std::string* error);

// The common start and end of two files, read in pieces; the end is counted
// within what the start leaves. False with a message on a read error.
bool common_ends(const std::string& oldPath, uint64_t oldSize, const std::string& newPath,
                 uint64_t newSize, uint64_t* prefix, uint64_t* suffix, std::string* error);

// Reads size bytes at offset of path into data.
bool read_range(const std::string& path, uint64_t offset, uint64_t size, std::vector<uint8_t>* data,
                std::string* error);

}  // namespace builder
