// The delta: encoding into segments, the matching scan, and the windows over
// large files.
#include "builder/diff/delta.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "builder/diff/anchored_index.h"
#include "builder/io/files.h"
#include "package/delta.h"
#include "package/fields.h"
#include "package/large.h"
#include "package/names.h"

namespace builder {

namespace {

// The most control bytes one command takes: a head and, when it switches
// source, the index and an absolute offset, 5 bytes each (10 in a wide
// delta, whose offsets pass 4 GiB).
constexpr uint64_t COMMAND_MAX = 3 * DELTA_VARINT_MAX_BYTES;
constexpr uint64_t WIDE_COMMAND_MAX = 3 * DELTA_WIDE_VARINT_MAX_BYTES;
// The longest command, in either form: a length of 32 bits.
constexpr uint64_t COMMAND_LENGTH_MAX = 0xFFFFFFFFu;
// A data command is not started in the last few bytes of a segment.
constexpr uint64_t DATA_MIN = 32;

// Within a matched stretch, a run of this many equal bytes becomes a COPY of
// its own; shorter runs stay in the ADD, whose run-coded zero differences
// cost a byte or three, less than the two commands a COPY between ADDs
// needs. (A native binary's update, 9.6 MB: 195.4 KB compressed at 256,
// 189.2 KB at 1024, 187.6 KB at 65536 and above.)
constexpr uint64_t ZERO_RUN_COPY = 65536;

// Old bytes read from other files (besides the file's own old version, or
// for a new file) are searched through covers only when the file's own old
// version alone holds this many:
// a small file's delta from other files lives on the short matches that
// the windows near its edits would leave out, and its whole sort is quick.
constexpr uint64_t ANCHOR_OTHERS_FROM = 32ull << 20;

// The scan: an exact match is taken when the bytes already matched on the
// current diagonal fall short of it by more than this many.
constexpr int64_t SWITCH_GAIN = 8;

void put_varint(std::vector<uint8_t>* out, uint64_t v) {
  uint8_t b[LEB128_MAX_BYTES];
  out->insert(out->end(), b, leb128_put(b, v));
}

void put_u32(std::vector<uint8_t>* out, uint64_t v) {
  uint8_t b[4];
  put_le32(b, uint32_t(v));
  out->insert(out->end(), b, b + 4);
}

// The bytes that code a run of zeros in front of a difference byte.
uint64_t run_size(uint64_t zeros) {
  if (zeros < DELTA_RUN_LONG) return 1;
  uint64_t n = 2;
  for (uint64_t v = (zeros - DELTA_RUN_LONG) >> 7; v != 0; v >>= 7) n++;
  return n;
}

}  // namespace

// --- Encoding -----------------------------------------------------------------

DeltaEncoder::DeltaEncoder(std::vector<uint8_t>* output,
                           const std::vector<std::pair<std::string, uint32_t>>& others, bool newFile)
    : out(output), commandMax(COMMAND_MAX) {
  out->insert(out->end(), EXT_MAGIC, EXT_MAGIC + sizeof EXT_MAGIC);
  out->push_back(EXT_VERSION);
  out->push_back(newFile ? EXT_DELTA_ADD : EXT_DELTA);
  out->push_back(uint8_t((newFile ? 0 : 1) + others.size()));
  for (const auto& [name, size] : others) {
    out->push_back(uint8_t(name.size()));
    out->insert(out->end(), name.begin(), name.end());
    put_u32(out, size);
  }
}

void DeltaEncoder::room_for(uint64_t controlBytes, uint64_t dataBytes) {
  if (control.size() + diff.size() + literal.size() + controlBytes + dataBytes > DELTA_SEGMENT_MAX) flush();
}

void DeltaEncoder::flush() {
  if (control.empty()) return;
  // Differences are always run-coded; the zeros behind the last item
  // need no item.
  put_u32(out, control.size());
  put_u32(out, diff.size() | DELTA_DIFF_RUNS);
  put_u32(out, literal.size());
  pendingZeros = 0;
  out->insert(out->end(), control.begin(), control.end());
  out->insert(out->end(), diff.begin(), diff.end());
  out->insert(out->end(), literal.begin(), literal.end());
  s.controlBytes += control.size();
  s.diffBytes += diff.size();
  s.literalBytes += literal.size();
  control.clear();
  diff.clear();
  literal.clear();
}

void DeltaEncoder::command(uint8_t kind, uint32_t src, uint64_t offset, uint64_t length) {
  bool switching = kind != DELTA_INSERT && src != source;
  put_varint(&control, length << DELTA_OP_BITS | kind | (switching ? DELTA_SWITCH_SOURCE : 0));
  s.commands++;
  if (kind == DELTA_INSERT) return;
  if (switching) {
    put_varint(&control, src);
    put_varint(&control, offset);
  } else {
    // Zigzag: small displacements either way take one byte.
    put_varint(&control, zigzag_encode(offset - cursor));
  }
  source = src;
  cursor = offset + length;
}

void DeltaEncoder::copy(uint32_t src, uint64_t offset, uint64_t length) {
  while (length > 0) {
    const uint64_t n = std::min(length, COMMAND_LENGTH_MAX);
    room_for(commandMax, 0);
    command(DELTA_COPY, src, offset, n);
    s.copied += n;
    offset += n;
    length -= n;
  }
}

void DeltaEncoder::set_wide() { commandMax = WIDE_COMMAND_MAX; }

void DeltaEncoder::add(uint32_t src, uint64_t offset, const uint8_t* differences, uint64_t length) {
  while (length > 0) {
    room_for(commandMax, DATA_MIN);
    // The items of as many differences as fit in the room (at least one:
    // an item takes at most 7 bytes); a zero costs nothing until the next
    // non-zero byte codes its run. The command, in the control part, goes
    // in once the count is known.
    const uint64_t limit = DELTA_SEGMENT_MAX - control.size() - literal.size() - commandMax;
    uint64_t n = 0;
    for (; n < length && n < COMMAND_LENGTH_MAX; n++) {
      if (differences[n] == 0) {
        pendingZeros++;
        continue;
      }
      if (diff.size() + run_size(pendingZeros) + 1 > limit) break;
      if (pendingZeros < DELTA_RUN_LONG) {
        diff.push_back(uint8_t(pendingZeros));
      } else {
        diff.push_back(DELTA_RUN_LONG);
        put_varint(&diff, pendingZeros - DELTA_RUN_LONG);
      }
      diff.push_back(differences[n]);
      pendingZeros = 0;
    }
    command(DELTA_ADD, src, offset, n);
    s.added += n;
    s.changed += n - uint64_t(std::count(differences, differences + n, uint8_t(0)));
    differences += n;
    offset += n;
    length -= n;
  }
}

void DeltaEncoder::insert(const uint8_t* bytes, uint64_t length) {
  while (length > 0) {
    room_for(commandMax, DATA_MIN);
    uint64_t room = DELTA_SEGMENT_MAX - (control.size() + diff.size() + literal.size()) - commandMax;
    uint64_t n = std::min(length, room);
    command(DELTA_INSERT, 0, 0, n);
    literal.insert(literal.end(), bytes, bytes + n);
    s.inserted += n;
    bytes += n;
    length -= n;
  }
}

void DeltaEncoder::finish() {
  flush();
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 0);
}

// --- The scan -------------------------------------------------------------------

namespace {

// Emits old[oldPos, +length) turned into nw[0, length): COPY for long runs
// of equal bytes, ADD for the rest, split where one source ends and the next
// begins.
class Emitter {
 public:
  Emitter(const DeltaOld& o, DeltaEncoder* e) : old(o), enc(e) {}

  void matched(const uint8_t* nw, uint64_t oldPos, uint64_t length) {
    while (length > 0) {
      size_t k = size_t(std::upper_bound(old.starts.begin(), old.starts.end(), oldPos) - old.starts.begin()) - 1;
      uint64_t end = k + 1 < old.starts.size() ? old.starts[k + 1] : old.size;
      uint64_t n = std::min(length, end - oldPos);
      uint64_t offset = oldPos - old.starts[k] + (k == 0 ? old.base : 0);
      one_source(uint32_t(k), offset, old.data + oldPos, nw, n);
      nw += n;
      oldPos += n;
      length -= n;
    }
  }

 private:
  void one_source(uint32_t source, uint64_t offset, const uint8_t* o, const uint8_t* nw, uint64_t length) {
    uint64_t i = 0, addFrom = 0;
    while (i < length) {
      if (o[i] != nw[i]) {
        i++;
        continue;
      }
      uint64_t run = match_length(o + i, length - i, nw + i, length - i);
      if (run >= ZERO_RUN_COPY || (i == 0 && i + run == length)) {
        add(source, offset + addFrom, o + addFrom, nw + addFrom, i - addFrom);
        enc->copy(source, offset + i, run);
        addFrom = i + run;
      }
      i += run;
    }
    add(source, offset + addFrom, o + addFrom, nw + addFrom, length - addFrom);
  }

  void add(uint32_t source, uint64_t offset, const uint8_t* o, const uint8_t* nw, uint64_t length) {
    if (length == 0) return;
    differences.resize(length);
    for (uint64_t k = 0; k < length; k++) differences[k] = uint8_t(nw[k] - o[k]);
    enc->add(source, offset, differences.data(), length);
  }

  const DeltaOld& old;
  DeltaEncoder* enc;
  std::vector<uint8_t> differences;
};

// The searches of the scan, made a few positions ahead. While the scan
// finds no match worth taking it searches at every new position, with the
// old position expected on the last match's diagonal; those searches do not
// depend on one another, so they are made together (longest_many), up to
// MANY at once, starting with one after each change of diagonal and
// doubling while the scan goes on. An answer depends only on its position
// and the diagonal, so the delta is the same as with one search at a time.
template <class Search>
class SearchAhead {
 public:
  static constexpr size_t MANY = 16;
  SearchAhead(const Search& i, const uint8_t* newData, int64_t newSize) : index(i), nw(newData), m(newSize) {}

  uint64_t longest(int64_t at, int64_t offset, int64_t* pos) {
    if (offset != diagonal || at < from || at >= from + count) {
      batch = offset == diagonal && at == from + count ? std::min<size_t>(batch * 2, MANY) : 1;
      diagonal = offset;
      from = at;
      count = int64_t(std::min<int64_t>(int64_t(batch), m - at));
      uint64_t expect[MANY];
      for (int64_t k = 0; k < count; k++) {
        expect[k] = uint64_t(std::max<int64_t>(0, at + k + offset));
        poss[k] = 0;  // as it stays where nothing matches
      }
      index.longest_many(nw + at, uint64_t(m - at), size_t(count), expect, lens, poss);
    }
    *pos = int64_t(poss[at - from]);
    return lens[at - from];
  }

 private:
  const Search& index;
  const uint8_t* nw;
  int64_t m;
  int64_t from = 0, count = 0, diagonal = 0;
  size_t batch = 1;
  uint64_t lens[MANY], poss[MANY];
};

// bsdiff's scan. Along the new file it looks for exact matches with the
// suffix array, and keeps to the current diagonal (old - new position) as
// long as the bytes there agree about as well as the match would: a few
// changed bytes do not make it jump. When it jumps, the stretch since the
// last jump is split into the part that extends the last match forwards
// (more than half its bytes agree), the literal bytes, and the part that
// extends the new match backwards.
template <class Search>
void scan(const Search& index, const DeltaOld& old, const uint8_t* nw, uint64_t m,
          DeltaEncoder* enc, const std::function<void(uint64_t)>& progress) {
  const uint8_t* o = old.data;
  const int64_t n = int64_t(old.size);
  Emitter emit(old, enc);
  auto agrees = [&](int64_t oldPos, int64_t newPos) {
    return oldPos >= 0 && oldPos < n && o[oldPos] == nw[newPos];
  };
  int64_t scanPos = 0, len = 0, lastScan = 0;
  int64_t lastPos = int64_t(std::min<uint64_t>(old.expect, old.size));
  int64_t lastOffset = lastPos;  // old position - new position of the last match
  int64_t pos = 0;
  uint64_t reported = 0;
  const int64_t mm = int64_t(m);
  SearchAhead<Search> ahead(index, nw, mm);
  while (scanPos < mm) {
    int64_t oldScore = 0;
    int64_t scored = scanPos += len;
    for (; scanPos < mm; scanPos++) {
      len = int64_t(ahead.longest(scanPos, lastOffset, &pos));
      for (; scored < scanPos + len; scored++)
        if (agrees(scored + lastOffset, scored)) oldScore++;
      if ((len == oldScore && len != 0) || len > oldScore + SWITCH_GAIN) break;
      if (agrees(scanPos + lastOffset, scanPos)) oldScore--;
    }
    if (len == oldScore && scanPos != mm) continue;
    // Forwards from the last match: the length with the most agreeing
    // bytes over disagreeing ones.
    int64_t lenF = 0;
    {
      int64_t s = 0, best = 0;
      for (int64_t i = 0; lastScan + i < scanPos && lastPos + i < n; i++) {
        if (o[lastPos + i] == nw[lastScan + i]) s++;
        if (s * 2 - (i + 1) > best * 2 - lenF) {
          best = s;
          lenF = i + 1;
        }
      }
    }
    // Backwards from the new match.
    int64_t lenB = 0;
    if (scanPos < mm) {
      int64_t s = 0, best = 0;
      for (int64_t i = 1; scanPos >= lastScan + i && pos >= i; i++) {
        if (o[pos - i] == nw[scanPos - i]) s++;
        if (s * 2 - i > best * 2 - lenB) {
          best = s;
          lenB = i;
        }
      }
    }
    // Where the two extensions overlap, the split that agrees best.
    if (lastScan + lenF > scanPos - lenB) {
      int64_t overlap = (lastScan + lenF) - (scanPos - lenB);
      int64_t s = 0, best = 0, lenS = 0;
      for (int64_t i = 0; i < overlap; i++) {
        if (nw[lastScan + lenF - overlap + i] == o[lastPos + lenF - overlap + i]) s++;
        if (nw[scanPos - lenB + i] == o[pos - lenB + i]) s--;
        if (s > best) {
          best = s;
          lenS = i + 1;
        }
      }
      lenF += lenS - overlap;
      lenB -= lenS;
    }
    emit.matched(nw + lastScan, uint64_t(lastPos), uint64_t(lenF));
    int64_t literal = (scanPos - lenB) - (lastScan + lenF);
    if (literal > 0) enc->insert(nw + lastScan + lenF, uint64_t(literal));
    lastScan = scanPos - lenB;
    lastPos = pos - lenB;
    lastOffset = pos - scanPos;
    if (progress && uint64_t(lastScan) - reported >= (1u << 20)) {
      reported = uint64_t(lastScan);
      progress(reported);
    }
  }
}

template <class Index>
void scan_with(const DeltaOld& old, const uint8_t* nw, uint64_t m, DeltaEncoder* enc,
               const std::function<void(uint64_t)>& progress) {
  const uint64_t own = old.newFile ? 0 : old.starts.size() > 1 ? old.starts[1] : old.size;
  AnchoredIndex<Index> index(old.data, old.size, nw, m, own == old.size || own >= ANCHOR_OTHERS_FROM);
  if (!index.build()) {
    enc->insert(nw, m);
    return;
  }
  scan(index, old, nw, m, enc, progress);
}

}  // namespace

void delta_scan(const DeltaOld& old, const uint8_t* newData, uint64_t newSize, DeltaEncoder* encoder,
                const std::function<void(uint64_t)>& progress) {
  if (newSize == 0) return;
  if (old.size == 0) {
    encoder->insert(newData, newSize);
    return;
  }
  if (old.size < uint64_t(INT32_MAX)) scan_with<saidx_t>(old, newData, newSize, encoder, progress);
  else scan_with<saidx64_t>(old, newData, newSize, encoder, progress);
}

std::vector<uint8_t> make_delta(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                                uint64_t newSize, DeltaStats* stats, const std::function<void(uint64_t)>& progress) {
  std::vector<uint8_t> out;
  DeltaEncoder enc(&out);
  delta_scan(DeltaOld{oldData, oldSize}, newData, newSize, &enc, progress);
  enc.finish();
  if (stats) *stats = enc.stats();
  return out;
}

std::vector<uint8_t> make_delta(const DeltaOldSources& old, const uint8_t* newData, uint64_t newSize,
                                DeltaStats* stats) {
  std::vector<uint8_t> out;
  DeltaEncoder enc(&out, old.others, old.newFile);
  DeltaOld o{old.data.data(), old.data.size()};
  o.starts = old.starts;
  o.newFile = old.newFile;
  delta_scan(o, newData, newSize, &enc);
  enc.finish();
  if (stats) *stats = enc.stats();
  return out;
}

// --- Reading back ------------------------------------------------------------------

namespace {

// Counts what the commands do, by source.
struct ListingSink {
  DeltaListing* out;
  bool copy(uint32_t source, uint64_t, uint32_t length) {
    out->sources[source].copied += length;
    out->stats.copied += length;
    out->stats.commands++;
    return true;
  }
  bool add(uint32_t source, uint64_t, const uint8_t* differences, uint32_t length) {
    count_add(source, length, length - uint64_t(std::count(differences, differences + length, uint8_t(0))));
    return true;
  }
  bool add_runs(uint32_t source, uint64_t, DeltaRuns& runs, uint32_t length) {
    count_add(source, length, runs.take(nullptr, length));
    return true;
  }
  bool insert(const uint8_t*, uint32_t length) {
    out->stats.inserted += length;
    out->stats.commands++;
    return true;
  }
  void segment(const DeltaSegmentSizes& sizes) {
    out->segments++;
    out->stats.controlBytes += sizes.controlSize;
    out->stats.diffBytes += sizes.diffSize;
    out->stats.literalBytes += sizes.literalSize;
  }
  void count_add(uint32_t source, uint64_t length, uint64_t changed) {
    out->sources[source].added += length;
    out->stats.added += length;
    out->stats.changed += changed;
    out->stats.commands++;
  }
};

}  // namespace

std::string delta_read(const uint8_t* data, size_t size, uint64_t oldSize, uint64_t newSize, bool wide,
                       DeltaListing* listing) {
  DeltaListing& out = *listing;
  out = DeltaListing();
  if (size <= EXT_HEADER_SIZE || std::memcmp(data, EXT_MAGIC, sizeof EXT_MAGIC) != 0 || data[4] != EXT_VERSION ||
      (data[5] != EXT_DELTA && data[5] != EXT_DELTA_ADD))
    return "no delta head";
  out.kind = data[5];
  DeltaDataInMemory bytes{data + EXT_HEADER_SIZE, data + size};
  DeltaSourceTable table;
  const DeltaWalkEnd tableEnd = delta_sources_read(bytes, out.kind, oldSize, &table);
  const std::string source = "source " + std::to_string(table.read) + ": ";
  switch (tableEnd) {
    case DELTA_WALK_DONE: break;
    case DELTA_WALK_SOURCE_COUNT: return "a table of " + std::to_string(table.count) + " sources";
    case DELTA_WALK_SOURCE_NUL: return source + "its name holds a NUL";
    case DELTA_WALK_SOURCE_OUTSIDE: return source + table.name[table.read] + " is outside the installation";
    default: return source + "the table is cut short or its name's length is wrong";
  }
  table.wide = wide;
  for (uint32_t k = 0; k < table.count; k++) out.sources.push_back({table.name[k], table.size[k]});
  ListingSink sink{&out};
  switch (delta_segments_walk(bytes, table, newSize, nullptr, sink)) {
    case DELTA_WALK_DONE: return "";
    case DELTA_WALK_NO_TERMINATOR: return "no terminator";
    case DELTA_WALK_SEGMENT_SIZES: return "segment " + std::to_string(out.segments + 1) + ": its sizes are wrong";
    case DELTA_WALK_TRAILING: return "bytes behind the terminator";
    case DELTA_WALK_LENGTH:
      return "the commands make " + std::to_string(out.stats.produced()) +
             " bytes, newSize says " + std::to_string(newSize);
    default: return "segment " + std::to_string(out.segments + 1) + ": a command breaks the format";
  }
}

// --- Files ---------------------------------------------------------------------

namespace {

constexpr size_t PIECE = 1u << 20;

class ReadFile {
 public:
  explicit ReadFile(const std::string& p) : path(p), fd(open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFile() {
    if (fd >= 0) close(fd);
  }
  bool ok(std::string* error) const {
    if (fd < 0) *error = path + ": cannot read: " + std::strerror(errno);
    return fd >= 0;
  }
  bool read(uint64_t offset, uint8_t* data, size_t size, std::string* error) const {
    const ssize_t r = read_at(fd, offset, data, size);
    if (r == ssize_t(size)) return true;
    *error = path + (r < 0 ? ": cannot read: " + std::string(std::strerror(errno))
                           : std::string(": the file changed while the update was built"));
    return false;
  }

 private:
  std::string path;
  int fd;
};

}  // namespace

bool read_range(const std::string& path, uint64_t offset, uint64_t size, std::vector<uint8_t>* data,
                std::string* error) {
  ReadFile f(path);
  if (!f.ok(error)) return false;
  data->resize(size);
  return f.read(offset, data->data(), size, error);
}

bool common_ends(const std::string& oldPath, uint64_t oldSize, const std::string& newPath,
                 uint64_t newSize, uint64_t* prefix, uint64_t* suffix, std::string* error) {
  ReadFile a(oldPath), b(newPath);
  if (!a.ok(error) || !b.ok(error)) return false;
  std::vector<uint8_t> x(PIECE), y(PIECE);
  uint64_t limit = std::min(oldSize, newSize), p = 0;
  while (p < limit) {
    size_t n = size_t(std::min<uint64_t>(PIECE, limit - p));
    if (!a.read(p, x.data(), n, error) || !b.read(p, y.data(), n, error)) return false;
    uint64_t same = match_length(x.data(), n, y.data(), n);
    p += same;
    if (same < n) break;
  }
  uint64_t s = 0;
  limit -= p;
  while (s < limit) {
    size_t n = size_t(std::min<uint64_t>(PIECE, limit - s));
    if (!a.read(oldSize - s - n, x.data(), n, error) || !b.read(newSize - s - n, y.data(), n, error))
      return false;
    size_t k = 0;
    while (k < n && x[n - 1 - k] == y[n - 1 - k]) k++;
    s += k;
    if (k < n) break;
  }
  *prefix = p;
  *suffix = s;
  return true;
}

bool make_delta_files(const std::string& oldPath, uint64_t oldSize, const std::string& newPath,
                      uint64_t newSize, const DeltaWindows& windows, std::vector<uint8_t>* out,
                      DeltaStats* stats, const std::function<void(uint64_t)>& progress,
                      std::string* error) {
  uint64_t prefix, suffix;
  if (!common_ends(oldPath, oldSize, newPath, newSize, &prefix, &suffix, error)) return false;
  out->clear();
  DeltaEncoder enc(out);
  // A file of 4 GiB or more is sized by an EXT_SIZES, whose delta's varints
  // are 64 bits wide.
  if (oldSize > BASE_SIZE_MAX || newSize > BASE_SIZE_MAX) enc.set_wide();
  enc.copy(0, 0, prefix);
  uint64_t newMid = newSize - prefix - suffix, oldMid = oldSize - prefix - suffix;
  if (newMid > 0) {
    // An old file that fits one window is read and indexed once for all new
    // windows; a larger one is read around the place that corresponds to
    // each new window.
    bool oldWhole = oldSize <= windows.oldWindow;
    std::vector<uint8_t> oldData, newData;
    if (oldWhole && !read_range(oldPath, 0, oldSize, &oldData, error)) return false;
    uint64_t pieces = std::max<uint64_t>(1, (newMid + windows.newWindow - 1) / windows.newWindow);
    for (uint64_t k = 0; k < pieces; k++) {
      uint64_t a = prefix + newMid * k / pieces, b = prefix + newMid * (k + 1) / pieces;
      uint64_t oa = prefix + oldMid * k / pieces, ob = prefix + oldMid * (k + 1) / pieces;
      uint64_t lo = 0, hi = oldSize;
      if (!read_range(newPath, a, b - a, &newData, error)) return false;
      // A window whose bytes stand unchanged at the same offset of the old
      // file (most of a disk image or of a model's weights, a few regions of
      // which change) is one copy, without an index of the old bytes.
      if (b <= oldSize) {
        bool same;
        if (oldWhole) {
          same = std::equal(newData.begin(), newData.end(), oldData.begin() + ptrdiff_t(a));
        } else {
          if (!read_range(oldPath, a, b - a, &oldData, error)) return false;
          same = oldData == newData;
        }
        if (same) {
          enc.copy(0, a, b - a);
          if (progress) progress(b);
          continue;
        }
      }
      if (!oldWhole) {
        uint64_t span = ob - oa;
        uint64_t margin = windows.oldWindow > span ? (windows.oldWindow - span) / 2 : 0;
        lo = oa > margin ? oa - margin : 0;
        hi = std::min(oldSize, lo + windows.oldWindow);
        lo = hi > windows.oldWindow ? std::min(lo, hi - windows.oldWindow) : 0;
        if (!read_range(oldPath, lo, hi - lo, &oldData, error)) return false;
      }
      DeltaOld old{oldData.data(), hi - lo};
      old.base = lo;
      old.expect = oa - lo;
      uint64_t done = a;
      delta_scan(old, newData.data(), b - a, &enc, [&](uint64_t n) {
        if (progress) progress(done + n);
      });
      if (progress) progress(b);
    }
  }
  enc.copy(0, oldSize - suffix, suffix);
  enc.finish();
  if (stats) *stats = enc.stats();
  return true;
}

}  // namespace builder
