// Helpers of the DecompressedStream tests: a bit writer that builds -lh5-
// streams by hand, a small block writer on top of it with a reference model
// of the output, files and headers, and the members of .lzh archives written
// by other LHA tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lh5/stream.h"

namespace lh5test {

using Bytes = std::vector<uint8_t>;

// A seeded generator of 32-bit numbers.
struct Rng {
  std::mt19937 engine;
  explicit Rng(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return uint32_t(engine()); }
};

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

// A StreamHeader (T, N) and the compressed bytes behind it.
inline Bytes with_header(const Bytes& compressed, uint32_t decompressedSize) {
  Bytes out;
  put_le32(out, uint32_t(compressed.size()));
  put_le32(out, decompressedSize);
  out.insert(out.end(), compressed.begin(), compressed.end());
  return out;
}

// Opens the stream over header + compressed bytes in memory and reads n bytes.
inline Bytes decode_memory(const Bytes& compressed, uint32_t n) {
  Bytes block = with_header(compressed, n);
  stream_open_memory(block.data(), uint32_t(block.size()));
  Bytes out(n);
  if (n != 0) stream_read(out.data(), n);
  return out;
}

// Opens a file read-only through the platform layer; 0 when it cannot.
inline HFILE open_for_reading(const std::string& path) {
  HFILE hf = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr);
  return rc == NO_ERROR ? hf : 0;
}

// The file's current position.
inline ULONG file_position(HFILE hf) {
  ULONG pos = 0;
  DosSetFilePtr(hf, 0, FILE_CURRENT, &pos);
  return pos;
}

// A temporary file that is removed with the object. Its name is unique to
// the process and the object, as tests run in parallel processes.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& name)
      : path(testing_temp_dir() + "/" + name + "." + std::to_string(getpid()) + "." +
             std::to_string(next_number()++)) {}
  static unsigned& next_number() {
    static unsigned n = 0;
    return n;
  }
  ~TempFile() { std::remove(path.c_str()); }
  static std::string testing_temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != 0 ? t : "/tmp";
  }
};

// Writes header + compressed bytes + trailer to a file, opens the stream over
// it and reads n bytes.
inline Bytes decode_file(const Bytes& compressed, uint32_t n, const Bytes& trailer = {}) {
  TempFile f("parvane_lh5_stream.bin");
  Bytes data = with_header(compressed, n);
  data.insert(data.end(), trailer.begin(), trailer.end());
  write_file(f.path, data);
  HFILE hf = open_for_reading(f.path);
  Bytes out(n);
  if (hf == 0) return {};
  stream_open_file(hf);
  if (n != 0) stream_read(out.data(), n);
  DosClose(hf);
  return out;
}

// Writes bits most significant first, as -lh5- reads them.
class BitWriter {
 public:
  void put(uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) put_bit((value >> i) & 1);
  }
  void put_bit(unsigned bit) {
    if (used == 0) bytes.push_back(0);
    if (bit) bytes.back() |= uint8_t(0x80 >> used);
    used = (used + 1) & 7;
  }
  // A length field: 3 bits, and for 7 and more one 1 bit per unit above 7
  // and a closing 0.
  void put_length_field(unsigned length) {
    if (length < 7) {
      put(length, 3);
      return;
    }
    put(7, 3);
    for (unsigned i = 7; i < length; i++) put_bit(1);
    put_bit(0);
  }
  const Bytes& data() const { return bytes; }
  size_t bit_size() const { return bytes.size() * 8 - (used ? 8 - used : 0); }

 private:
  Bytes bytes;
  unsigned used = 0;  // bits used in the last byte
};

// Canonical codes for a set of lengths (RFC 1951 section 3.2.2).
inline std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths) {
  unsigned count[32] = {};
  for (uint8_t l : lengths) count[l]++;
  count[0] = 0;
  uint32_t next[32] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len < 32; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); s++) {
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

// One symbol of a block: a literal byte, or a match of length 3 to 256 from
// back = distance + 1 bytes behind (1 to 8192).
struct Op {
  bool match;
  uint32_t value;  // literal byte, or match length
  uint32_t back;
  static Op lit(uint8_t b) { return {false, b, 0}; }
  static Op copy(uint32_t length, uint32_t back) { return {true, length, back}; }
};

inline uint32_t distance_symbol(uint32_t distance) {
  uint32_t d = 0;
  while (distance >> d) d++;
  return d;  // 0 for 0, else 1 + the index of the top bit
}

// A complete literal/length code over all 510 symbols (2 of 8 bits, 508 of 9),
// a complete distance code over all 14 (2 of 3 bits, 12 of 4) and a complete
// code-length code over all 19 (13 of 4 bits, 6 of 5).
inline std::vector<uint8_t> full_litlen_lengths() {
  std::vector<uint8_t> l(510, 9);
  l[0] = l[1] = 8;
  return l;
}
inline std::vector<uint8_t> full_distance_lengths() {
  std::vector<uint8_t> l(14, 4);
  l[0] = l[1] = 3;
  return l;
}
inline std::vector<uint8_t> full_code_length_lengths() {
  std::vector<uint8_t> l(19, 4);
  for (int i = 13; i < 19; i++) l[i] = 5;
  return l;
}

// Writes code lengths as length fields with count n = lengths.size() in
// countBits bits; with zeroRun >= 0, the 2-bit zero run follows the third
// length (the caller leaves the zeros it stands for out of lengths).
inline void put_length_fields(BitWriter& w, const std::vector<uint8_t>& lengths, unsigned countBits,
                              int zeroRun = -1, unsigned countAdjust = 0) {
  w.put(uint32_t(lengths.size()) + countAdjust, countBits);
  for (size_t i = 0; i < lengths.size(); i++) {
    w.put_length_field(lengths[i]);
    if (i == 2 && zeroRun >= 0) w.put(uint32_t(zeroRun), 2);
  }
}

// Writes literal/length code lengths through a code-length code: length L as
// symbol L + 2, zero lengths one by one or in runs (t = 1: 3-18, t = 2:
// 20-531).
inline void put_litlen_lengths(BitWriter& w, const std::vector<uint8_t>& litLen,
                               const std::vector<uint8_t>& clLengths) {
  std::vector<uint32_t> clCodes = canonical_codes(clLengths);
  auto put_t = [&](unsigned t) { w.put(clCodes[t], clLengths[t]); };
  size_t n = litLen.size();
  while (n > 0 && litLen[n - 1] == 0) n--;
  w.put(uint32_t(n), 9);
  for (size_t i = 0; i < n;) {
    if (litLen[i] != 0) {
      put_t(litLen[i] + 2u);
      i++;
      continue;
    }
    size_t run = 0;
    while (i + run < n && litLen[i + run] == 0) run++;
    if (run >= 20) {
      size_t r = run > 531 ? 531 : run;
      put_t(2);
      w.put(uint32_t(r - 20), 9);
      i += r;
    } else if (run >= 3) {
      size_t r = run > 18 ? 18 : run;
      put_t(1);
      w.put(uint32_t(r - 3), 4);
      i += r;
    } else {
      put_t(0);
      i++;
    }
  }
}

// Writes the symbols of a block with the given codes.
inline void put_ops(BitWriter& w, const std::vector<Op>& ops, const std::vector<uint8_t>& litLen,
                    const std::vector<uint8_t>& dist) {
  std::vector<uint32_t> lc = canonical_codes(litLen);
  std::vector<uint32_t> dc = canonical_codes(dist);
  for (const Op& op : ops) {
    uint32_t s = op.match ? op.value + 253 : op.value;
    w.put(lc[s], litLen[s]);
    if (!op.match) continue;
    uint32_t distance = op.back - 1;
    uint32_t d = distance_symbol(distance);
    w.put(dc[d], dist[d]);
    if (d >= 2) w.put(distance - (1u << (d - 1)), d - 1);
  }
}

// A whole block with full codes: its size (ops.size(), or sizeField when
// given), the three codes and the symbols.
inline void put_block(BitWriter& w, const std::vector<Op>& ops, long sizeField = -1) {
  w.put(sizeField >= 0 ? uint32_t(sizeField) : uint32_t(ops.size()), 16);
  std::vector<uint8_t> cl = full_code_length_lengths();
  std::vector<uint8_t> clFields(cl.begin(), cl.end());
  put_length_fields(w, clFields, 5, 0);
  // With z = 0 after the third length, the 19 lengths follow in full.
  put_litlen_lengths(w, full_litlen_lengths(), cl);
  put_length_fields(w, full_distance_lengths(), 4);
  put_ops(w, ops, full_litlen_lengths(), full_distance_lengths());
}

// The output of a list of ops, appended to out: the reference model.
inline void apply_ops(Bytes& out, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (!op.match) {
      out.push_back(uint8_t(op.value));
      continue;
    }
    size_t from = out.size() - op.back;
    for (uint32_t i = 0; i < op.value; i++) out.push_back(out[from + i]);
  }
}

// --- .lzh archives -------------------------------------------------------------

struct LzhMember {
  std::string method;  // "-lh5-", "-lh0-", ...
  int level;
  Bytes body;          // the compressed data
  uint32_t originalSize;
};

inline uint32_t le16(const Bytes& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
inline uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Splits an archive into its members (header levels 0, 1 and 2). Returns
// false when the archive does not parse.
inline bool parse_lzh(const Bytes& a, std::vector<LzhMember>* members) {
  size_t at = 0;
  while (at < a.size() && a[at] != 0) {
    if (at + 22 > a.size()) return false;
    LzhMember m;
    m.method.assign(reinterpret_cast<const char*>(&a[at + 2]), 5);
    uint32_t packed = le32(a, at + 7);
    m.originalSize = le32(a, at + 11);
    m.level = a[at + 20];
    size_t data;
    if (m.level == 0 || m.level == 1) {
      size_t headerSize = size_t(a[at]) + 2;
      data = at + headerSize;
      if (m.level == 1) {
        // Extended headers follow the base header; their sizes count in
        // the packed size. The last 2 bytes of the base header give the
        // first one's size.
        size_t ext = le16(a, data - 2);
        while (ext != 0) {
          if (data + ext > a.size() || ext < 2) return false;
          packed -= uint32_t(ext);
          size_t nextExt = le16(a, data + ext - 2);
          data += ext;
          ext = nextExt;
        }
      }
    } else if (m.level == 2) {
      data = at + le16(a, at);
    } else {
      return false;
    }
    if (data + packed > a.size()) return false;
    m.body.assign(a.begin() + long(data), a.begin() + long(data + packed));
    members->push_back(std::move(m));
    at = data + packed;
  }
  return true;
}

}  // namespace lh5test
