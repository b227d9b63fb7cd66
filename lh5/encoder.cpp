// Lh5Encoder: the LHA "-lh5-" compressor.
//
// Input passes through a buffer that keeps at least the last 8192 bytes (the
// window that matches reach into) and the next segment of input. Each segment
// is parsed into literals and matches; the symbols are cut into blocks where
// their statistics change, and each block is written with its own three
// Huffman codes (code-length code, literal/length code, distance code).
//
// Levels 1-3 parse greedily and levels 4-7 lazily, both with hash chains.
// Levels 8 and 9 find the useful matches at every position with a binary
// tree and choose the parse of least estimated cost by dynamic programming,
// estimating each block's symbol costs from the previous pass's statistics.
//
// Format notes, as the writer sees them:
// - literal/length symbols 0-255 are bytes, 256-509 matches of 3-256 bytes;
//   a match is followed by its distance symbol d (0-13) and, for d >= 2,
//   d - 1 extra bits: distance value x = back offset - 1 (0-8191), d is the
//   bit width of x;
// - every code is canonical (RFC 1951 order), at most 16 bits long and
//   complete; a code with a single symbol is written in the one-symbol form
//   (count 0, then the symbol), and so is a distance code with no symbol;
// - a block's 16-bit size is 1-65535: the stored 0 (65536) is read by our
//   decoder but rejected by others, so blocks never hold 65536 symbols;
// - bits are written most significant first; the last byte is padded with
//   zero bits.
#include "lh5/encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "lh5/constants.h"

namespace {

// The format's constants (constants.h), the alphabets in the signed form
// that the encoder counts in.
constexpr uint32_t WINDOW_SIZE = LH5_WINDOW_SIZE;  // farthest a match reaches back
constexpr uint32_t MIN_MATCH = LH5_MIN_MATCH;
constexpr uint32_t MAX_MATCH = LH5_MAX_MATCH;
constexpr int LITLEN_SYMBOLS = int(LH5_NUM_LITLEN_SYMBOLS);
constexpr int DISTANCE_SYMBOLS = int(LH5_NUM_DISTANCE_SYMBOLS);
constexpr int CODE_LENGTH_SYMBOLS = int(LH5_NUM_CODE_LENGTH_SYMBOLS);
constexpr int MAX_CODE_LENGTH = int(LH5_MAX_CODE_LENGTH);
constexpr int FIRST_MATCH_SYMBOL = int(LH5_FIRST_MATCH_SYMBOL);
// The stored block size 0 (65536 symbols) is read by our decoder but
// rejected by others: blocks hold at most 65535.
constexpr uint32_t MAX_BLOCK_SYMBOLS = LH5_MAX_BLOCK_SYMBOLS - 1;

// Buffer indices in the match finders are rebased when the buffer slides.
// Slides move by multiples of CYCLE so that index & (CYCLE - 1), which
// addresses the chain and tree links, stays the same for every position.
// CYCLE exceeds the window, so no link of a reachable position is
// overwritten before it falls out of the window.
constexpr uint32_t CYCLE = 2 * WINDOW_SIZE;
constexpr uint32_t CYCLE_MASK = CYCLE - 1;
constexpr int HASH_BITS = 16;
constexpr uint32_t HASH_SIZE = 1u << HASH_BITS;
constexpr int32_t NO_POS = -1;

// Input bytes parsed at once; a segment ends a block. Large enough that the
// one extra block header per segment does not matter.
constexpr uint32_t SEGMENT_SIZE = 1u << 20;
constexpr uint32_t OPTIMAL_SEGMENT_SIZE = 1u << 19;
// Bytes kept behind the parse position at most: the window plus less than
// one slide unit.
constexpr uint32_t HISTORY_MAX = WINDOW_SIZE + CYCLE;
// Slack behind the data so that 8-byte loads in match_length stay inside.
constexpr uint32_t BUFFER_SLACK = 16;
constexpr size_t OUTPUT_FLUSH = 1u << 16;

// One parsed symbol: a literal byte (litlen < 256), or a match of
// litlen - 253 bytes with distance value dist.
struct LzSymbol {
  uint16_t litlen;
  uint16_t dist;
};

inline int dist_symbol(uint32_t dist) { return int(std::bit_width(dist)); }
inline uint32_t dist_extra_bits(int d) { return d > 1 ? uint32_t(d - 1) : 0; }
inline uint16_t match_symbol(uint32_t length) { return uint16_t(length + FIRST_MATCH_SYMBOL - MIN_MATCH); }
inline uint32_t symbol_length(uint16_t litlen) {
  return litlen < FIRST_MATCH_SYMBOL ? 1 : uint32_t(litlen) - FIRST_MATCH_SYMBOL + MIN_MATCH;
}

// ---------------------------------------------------------------------------
// Symbol statistics and Huffman codes

struct Histogram {
  std::array<uint32_t, LITLEN_SYMBOLS> litlen{};
  std::array<uint32_t, DISTANCE_SYMBOLS> dist{};
  uint64_t extraBits = 0;

  void add(LzSymbol s) {
    litlen[s.litlen]++;
    if (s.litlen >= FIRST_MATCH_SYMBOL) {
      int d = dist_symbol(s.dist);
      dist[d]++;
      extraBits += dist_extra_bits(d);
    }
  }
  void add(const LzSymbol* s, size_t n) {
    for (size_t i = 0; i < n; i++) add(s[i]);
  }
};

// Optimal code lengths of at most MAX_CODE_LENGTH bits for freq[0..n), by
// package-merge. Returns the number of used symbols; with fewer than two,
// every length is 0 (the caller writes the one-symbol form).
int build_lengths(const uint32_t* freq, int n, uint8_t* lengths) {
  std::fill(lengths, lengths + n, uint8_t(0));
  std::array<uint16_t, LITLEN_SYMBOLS> order;
  int m = 0;
  for (int i = 0; i < n; i++)
    if (freq[i] != 0) order[m++] = uint16_t(i);
  if (m < 2) return m;
  if (m == 2) {
    lengths[order[0]] = lengths[order[1]] = 1;
    return 2;
  }
  std::sort(order.begin(), order.begin() + m, [&](uint16_t a, uint16_t b) {
    return freq[a] != freq[b] ? freq[a] < freq[b] : a < b;
  });
  // Most codes are within the limit as plain Huffman codes: build those
  // with two queues (leaves in order of weight, and the inner nodes, which
  // are made in order of weight), and only when the longest code is too
  // long fall back to package-merge.
  {
    constexpr int MAX_NODES = 2 * LITLEN_SYMBOLS - 1;
    static thread_local uint64_t weight[MAX_NODES];
    static thread_local uint16_t parent[MAX_NODES];
    static thread_local uint8_t depth[MAX_NODES];
    for (int i = 0; i < m; i++) weight[i] = freq[order[i]];
    int leaf = 0, inner = m, next = m;
    auto take = [&]() { return leaf < m && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++; };
    for (; next < 2 * m - 1; next++) {
      int a = take(), b = take();
      weight[next] = weight[a] + weight[b];
      parent[a] = parent[b] = uint16_t(next);
    }
    depth[2 * m - 2] = 0;
    for (int i = 2 * m - 3; i >= 0; i--) depth[i] = uint8_t(depth[parent[i]] + 1);
    uint8_t longest = *std::max_element(depth, depth + m);
    if (longest <= MAX_CODE_LENGTH) {
      for (int i = 0; i < m; i++) lengths[order[i]] = depth[i];
      return m;
    }
  }
  // Level k's list merges the leaves with the packages (pairs) of level
  // k - 1's list, both in order of weight. isLeaf records which items of a
  // list are leaves: the leaves in a prefix of a list are always the
  // lightest ones, so counting them is enough to walk back down.
  constexpr int MAX_ITEMS = 2 * LITLEN_SYMBOLS;
  static thread_local uint64_t weight[2][MAX_ITEMS];
  static thread_local uint8_t isLeaf[MAX_CODE_LENGTH][MAX_ITEMS];
  int size[MAX_CODE_LENGTH];
  for (int i = 0; i < m; i++) {
    weight[0][i] = freq[order[i]];
    isLeaf[0][i] = 1;
  }
  size[0] = m;
  for (int k = 1; k < MAX_CODE_LENGTH; k++) {
    const uint64_t* prev = weight[(k - 1) & 1];
    uint64_t* cur = weight[k & 1];
    int packages = size[k - 1] / 2;
    int i = 0, j = 0, t = 0;
    while (i < m || j < packages) {
      if (j >= packages || (i < m && freq[order[i]] <= prev[2 * j] + prev[2 * j + 1])) {
        cur[t] = freq[order[i++]];
        isLeaf[k][t++] = 1;
      } else {
        cur[t] = prev[2 * j] + prev[2 * j + 1];
        j++;
        isLeaf[k][t++] = 0;
      }
    }
    size[k] = t;
  }
  int take = 2 * m - 2;
  for (int k = MAX_CODE_LENGTH - 1; k >= 0; k--) {
    assert(take <= size[k]);
    int leaves = 0;
    for (int t = 0; t < take; t++) leaves += isLeaf[k][t];
    for (int i = 0; i < leaves; i++) lengths[order[i]]++;
    take = 2 * (take - leaves);
  }
  return m;
}

// Canonical codes for lengths[0..n), in the order of RFC 1951 3.2.2.
void make_codes(const uint8_t* lengths, int n, uint16_t* codes) {
  uint32_t count[MAX_CODE_LENGTH + 1] = {};
  for (int i = 0; i < n; i++) count[lengths[i]]++;
  count[0] = 0;
  uint32_t next[MAX_CODE_LENGTH + 1] = {};
  uint32_t code = 0;
  for (int len = 1; len <= MAX_CODE_LENGTH; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  for (int i = 0; i < n; i++)
    codes[i] = lengths[i] ? uint16_t(next[lengths[i]]++) : uint16_t(0);
}

int used_count(const uint8_t* lengths, int n) {
  while (n > 0 && lengths[n - 1] == 0) n--;
  return n;
}

int only_symbol(const uint32_t* freq, int n) {
  for (int i = 0; i < n; i++)
    if (freq[i] != 0) return i;
  return 0;
}

// ---------------------------------------------------------------------------
// Bit output

// Collects bits most significant first into bytes.
struct BitWriter {
  std::vector<uint8_t> out;
  uint64_t acc = 0;  // the low `bits` bits are pending
  int bits = 0;

  void put(uint32_t value, int n) {
    acc = (acc << n) | value;
    bits += n;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  void pad() {
    if (bits > 0) put(0, 8 - bits);
  }
};

// Counts the bits that a BitWriter would write.
struct BitCounter {
  uint64_t bits = 0;
  void put(uint32_t, int n) { bits += uint64_t(n); }
};

// ---------------------------------------------------------------------------
// Block codes and the block header

// The literal/length lengths are sent as code-length symbols (constants.h:
// LH5_CL_ONE_ZERO, the zero runs with their extra bits, and the lengths
// biased by 2). A token is one such symbol with its extra bits.
inline uint16_t cl_token(unsigned t, uint32_t extra = 0) { return uint16_t(t | extra << 5); }
inline int token_symbol(uint16_t tok) { return tok & 31; }
inline uint32_t token_extra(uint16_t tok) { return tok >> 5; }

struct BlockCode {
  uint8_t litlenLen[LITLEN_SYMBOLS];
  uint16_t litlenCode[LITLEN_SYMBOLS];
  int litlenCount;  // lengths written (last used symbol + 1)
  int litlenOnly;   // >= 0: the one-symbol form with this symbol
  uint8_t distLen[DISTANCE_SYMBOLS];
  uint16_t distCode[DISTANCE_SYMBOLS];
  int distCount;
  int distOnly;
  uint8_t clLen[CODE_LENGTH_SYMBOLS];  // the code-length code
  uint16_t clCode[CODE_LENGTH_SYMBOLS];
  int clCount;
  int clOnly;
  uint16_t tokens[LITLEN_SYMBOLS];  // the litlen lengths as code-length symbols
  int tokenCount;
};

// Greedy zero-run tokens: the longest run symbol that fits.
int tokenize_run_greedy(uint32_t run, uint16_t* out) {
  int n = 0;
  while (run > 0) {
    if (run >= LH5_LONG_ZERO_RUN_MIN) {
      uint32_t k = std::min(run, LH5_LONG_ZERO_RUN_MAX);
      out[n++] = cl_token(LH5_CL_LONG_ZERO_RUN, k - LH5_LONG_ZERO_RUN_MIN);
      run -= k;
    } else if (run == LH5_LONG_ZERO_RUN_MIN - 1) {
      out[n++] = cl_token(LH5_CL_ONE_ZERO);
      run--;
    } else if (run >= LH5_ZERO_RUN_MIN) {
      out[n++] = cl_token(LH5_CL_ZERO_RUN, run - LH5_ZERO_RUN_MIN);
      run = 0;
    } else {
      out[n++] = cl_token(LH5_CL_ONE_ZERO);
      run--;
    }
  }
  return n;
}

// Cheapest zero-run tokens when the code-length symbols cost cost[t] bits
// (a negative cost: the symbol is not in the code).
int tokenize_run_cheapest(uint32_t run, const int* cost, uint16_t* out) {
  constexpr uint32_t INF = std::numeric_limits<uint32_t>::max() / 2;
  uint32_t c0 = cost[LH5_CL_ONE_ZERO] < 0 ? INF : uint32_t(cost[LH5_CL_ONE_ZERO]);
  uint32_t c1 = cost[LH5_CL_ZERO_RUN] < 0 ? INF : uint32_t(cost[LH5_CL_ZERO_RUN] + LH5_ZERO_RUN_BITS);
  uint32_t c2 = cost[LH5_CL_LONG_ZERO_RUN] < 0 ? INF : uint32_t(cost[LH5_CL_LONG_ZERO_RUN] + LH5_LONG_ZERO_RUN_BITS);
  static thread_local uint32_t best[LITLEN_SYMBOLS + 1];
  static thread_local uint16_t step[LITLEN_SYMBOLS + 1];
  best[0] = 0;
  for (uint32_t x = 1; x <= run; x++) {
    best[x] = best[x - 1] + c0;
    step[x] = 1;
    for (uint32_t k = LH5_ZERO_RUN_MIN; k <= LH5_ZERO_RUN_MAX && k <= x; k++)
      if (best[x - k] + c1 < best[x]) {
        best[x] = best[x - k] + c1;
        step[x] = uint16_t(k);
      }
    for (uint32_t k = LH5_LONG_ZERO_RUN_MIN; k <= LH5_LONG_ZERO_RUN_MAX && k <= x; k++)
      if (best[x - k] + c2 < best[x]) {
        best[x] = best[x - k] + c2;
        step[x] = uint16_t(k);
      }
  }
  if (best[run] >= INF) return tokenize_run_greedy(run, out);
  int n = 0;
  for (uint32_t x = run; x > 0; x -= step[x]) {
    uint32_t k = step[x];
    out[n++] = k == 1                ? cl_token(LH5_CL_ONE_ZERO)
               : k <= LH5_ZERO_RUN_MAX ? cl_token(LH5_CL_ZERO_RUN, k - LH5_ZERO_RUN_MIN)
                                   : cl_token(LH5_CL_LONG_ZERO_RUN, k - LH5_LONG_ZERO_RUN_MIN);
  }
  return n;
}

// The litlen lengths as code-length symbols; zero runs greedy when cost is
// null, else the cheapest under cost.
int tokenize(const uint8_t* lengths, int count, const int* cost, uint16_t* out) {
  int n = 0;
  for (int i = 0; i < count;) {
    if (lengths[i] != 0) {
      out[n++] = cl_token(lengths[i] + LH5_CL_LENGTH_BIAS);
      i++;
      continue;
    }
    int j = i;
    while (j < count && lengths[j] == 0) j++;
    uint32_t run = uint32_t(j - i);
    n += cost ? tokenize_run_cheapest(run, cost, out + n) : tokenize_run_greedy(run, out + n);
    i = j;
  }
  return n;
}

template <class Out>
void put_length_field(Out& out, int v) {
  constexpr int ESCAPE = int(LH5_LENGTH_FIELD_ESCAPE);
  if (v < ESCAPE) {
    out.put(uint32_t(v), LH5_LENGTH_FIELD_BITS);
  } else {
    out.put(ESCAPE, LH5_LENGTH_FIELD_BITS);
    out.put(((1u << (v - ESCAPE)) - 1) << 1, v - ESCAPE + 1);  // v - 7 one bits, then a 0
  }
}

template <class Out>
void write_header(Out& out, const BlockCode& c, uint32_t blockSize) {
  out.put(blockSize, LH5_BLOCK_SIZE_BITS);
  if (c.litlenOnly >= 0) {
    // The code-length code is not used: its one-symbol form with symbol 0.
    out.put(0, LH5_CODE_LENGTH_COUNT_BITS);
    out.put(0, LH5_CODE_LENGTH_COUNT_BITS);
    out.put(0, LH5_LITLEN_COUNT_BITS);
    out.put(uint32_t(c.litlenOnly), LH5_LITLEN_COUNT_BITS);
  } else {
    if (c.clOnly >= 0) {
      out.put(0, LH5_CODE_LENGTH_COUNT_BITS);
      out.put(uint32_t(c.clOnly), LH5_CODE_LENGTH_COUNT_BITS);
    } else {
      out.put(uint32_t(c.clCount), LH5_CODE_LENGTH_COUNT_BITS);
      constexpr int SKIP_MAX = (1 << LH5_CODE_LENGTH_SKIP_BITS) - 1;
      for (int i = 0; i < c.clCount;) {
        put_length_field(out, c.clLen[i++]);
        if (i == int(LH5_CODE_LENGTH_SKIP_INDEX)) {
          int z = 0;
          while (z < SKIP_MAX && i + z < c.clCount && c.clLen[i + z] == 0) z++;
          out.put(uint32_t(z), LH5_CODE_LENGTH_SKIP_BITS);
          i += z;
        }
      }
    }
    out.put(uint32_t(c.litlenCount), LH5_LITLEN_COUNT_BITS);
    for (int i = 0; i < c.tokenCount; i++) {
      int t = token_symbol(c.tokens[i]);
      if (c.clOnly < 0) out.put(c.clCode[t], c.clLen[t]);
      if (t == LH5_CL_ZERO_RUN)
        out.put(token_extra(c.tokens[i]), LH5_ZERO_RUN_BITS);
      else if (t == LH5_CL_LONG_ZERO_RUN)
        out.put(token_extra(c.tokens[i]), LH5_LONG_ZERO_RUN_BITS);
    }
  }
  if (c.distOnly >= 0) {
    out.put(0, LH5_DISTANCE_COUNT_BITS);
    out.put(uint32_t(c.distOnly), LH5_DISTANCE_COUNT_BITS);
  } else {
    out.put(uint32_t(c.distCount), LH5_DISTANCE_COUNT_BITS);
    for (int i = 0; i < c.distCount; i++) put_length_field(out, c.distLen[i]);
  }
}

// Builds the code-length code for tokenCount tokens already in c.tokens.
void build_code_length_code(BlockCode& c) {
  uint32_t freq[CODE_LENGTH_SYMBOLS] = {};
  for (int i = 0; i < c.tokenCount; i++) freq[token_symbol(c.tokens[i])]++;
  int used = build_lengths(freq, CODE_LENGTH_SYMBOLS, c.clLen);
  c.clOnly = used == 1 ? only_symbol(freq, CODE_LENGTH_SYMBOLS) : -1;
  c.clCount = used_count(c.clLen, CODE_LENGTH_SYMBOLS);
  make_codes(c.clLen, CODE_LENGTH_SYMBOLS, c.clCode);
}

uint64_t header_bits(const BlockCode& c) {
  BitCounter counter;
  write_header(counter, c, 0);
  return counter.bits;
}

// The codes for a block with histogram h. Returns the block's size in bits.
// With fine set, zero runs are tokenized for the cheapest header.
uint64_t build_block_code(const Histogram& h, BlockCode& c, bool fine) {
  int used = build_lengths(h.litlen.data(), LITLEN_SYMBOLS, c.litlenLen);
  c.litlenOnly = used == 1 ? only_symbol(h.litlen.data(), LITLEN_SYMBOLS) : -1;
  c.litlenCount = used_count(c.litlenLen, LITLEN_SYMBOLS);
  make_codes(c.litlenLen, LITLEN_SYMBOLS, c.litlenCode);
  used = build_lengths(h.dist.data(), DISTANCE_SYMBOLS, c.distLen);
  c.distOnly = used <= 1 ? only_symbol(h.dist.data(), DISTANCE_SYMBOLS) : -1;
  c.distCount = used_count(c.distLen, DISTANCE_SYMBOLS);
  make_codes(c.distLen, DISTANCE_SYMBOLS, c.distCode);
  c.tokenCount = 0;
  c.clOnly = -1;
  c.clCount = 0;
  if (c.litlenOnly < 0) {
    c.tokenCount = tokenize(c.litlenLen, c.litlenCount, nullptr, c.tokens);
    build_code_length_code(c);
    if (fine) {
      // Retokenize the zero runs under the code just built; keep the result
      // if the header shrinks.
      uint64_t before = header_bits(c);
      int cost[CODE_LENGTH_SYMBOLS];
      for (int t = 0; t < CODE_LENGTH_SYMBOLS; t++) cost[t] = c.clOnly == t ? 0 : c.clLen[t] ? c.clLen[t] : -1;
      BlockCode alt = c;
      alt.tokenCount = tokenize(c.litlenLen, c.litlenCount, cost, alt.tokens);
      build_code_length_code(alt);
      if (header_bits(alt) < before) c = alt;
    }
  }
  uint64_t bits = header_bits(c) + h.extraBits;
  for (int i = 0; i < LITLEN_SYMBOLS; i++) bits += uint64_t(h.litlen[i]) * c.litlenLen[i];
  for (int i = 0; i < DISTANCE_SYMBOLS; i++) bits += uint64_t(h.dist[i]) * c.distLen[i];
  return bits;
}

uint64_t block_bits(const Histogram& h) {
  static thread_local BlockCode c;
  return build_block_code(h, c, false);
}

// ---------------------------------------------------------------------------
// Block splitting

// f * log2(f), tabulated for small f.
constexpr uint32_t FLOG_TABLE_SIZE = 1u << 16;
float flog2(uint32_t f) {
  static const std::vector<float> table = [] {
    std::vector<float> t(FLOG_TABLE_SIZE);
    t[0] = 0;
    for (uint32_t i = 1; i < FLOG_TABLE_SIZE; i++) t[i] = float(double(i) * std::log2(double(i)));
    return t;
  }();
  if (f < FLOG_TABLE_SIZE) return table[f];
  return float(double(f) * std::log2(double(f)));
}

// Estimates block sizes for the split search: entropy of the symbols plus a
// rough allowance for the header, over the symbols used in a range only.
class SplitEstimator {
 public:
  explicit SplitEstimator(const Histogram& whole) : whole_(whole) {
    for (int i = 0; i < LITLEN_SYMBOLS; i++)
      if (whole.litlen[i]) usedLitlen_[litlenCount_++] = uint16_t(i);
    for (int i = 0; i < DISTANCE_SYMBOLS; i++)
      if (whole.dist[i]) usedDist_[distCount_++] = uint8_t(i);
  }

  // Estimated bits of part plus those of whole - part.
  double split_bits(const Histogram& part) const {
    double bits = 0;
    uint32_t total = 0, rest = 0, used = 0;
    for (int k = 0; k < litlenCount_; k++) {
      int i = usedLitlen_[k];
      uint32_t f = part.litlen[i], g = whole_.litlen[i] - f;
      bits -= double(flog2(f)) + double(flog2(g));
      total += f;
      rest += g;
      used += (f != 0) + (g != 0);
    }
    bits += double(flog2(total)) + double(flog2(rest));
    total = rest = 0;
    for (int k = 0; k < distCount_; k++) {
      int i = usedDist_[k];
      uint32_t f = part.dist[i], g = whole_.dist[i] - f;
      bits -= double(flog2(f)) + double(flog2(g));
      total += f;
      rest += g;
      used += (f != 0) + (g != 0);
    }
    bits += double(flog2(total)) + double(flog2(rest));
    return bits + 3.5 * used;  // the extra bits of the two parts add up to the whole's
  }

 private:
  const Histogram& whole_;
  std::array<uint16_t, LITLEN_SYMBOLS> usedLitlen_;
  std::array<uint8_t, DISTANCE_SYMBOLS> usedDist_;
  int litlenCount_ = 0, distCount_ = 0;
};

// Splits symbols [a, b) into blocks, appending the end of each block to ends.
// The split point of a range is searched by estimate, coarse then finer
// around the best candidate; it is taken where the two halves, exactly
// sized, cost less than the whole, or where the range exceeds the largest
// block. Then both halves are split in turn.
class BlockSplitter {
 public:
  BlockSplitter(const LzSymbol* syms, std::vector<size_t>& ends, size_t fineStep)
      : syms_(syms), ends_(ends), fineStep_(fineStep) {}

  void split(size_t a, size_t b) {
    // Ranges still to split, the rightmost at the bottom: the ends come out
    // in order, and the depth of the search costs heap, not stack.
    std::vector<Range> todo(1);
    todo[0].a = a;
    todo[0].b = b;
    todo[0].h.add(syms_ + a, b - a);
    todo[0].bits = block_bits(todo[0].h);
    while (!todo.empty()) {
      Range r = std::move(todo.back());
      todo.pop_back();
      Range left, right;
      if (!split_point(r, &left, &right)) {
        ends_.push_back(r.b);
        continue;
      }
      todo.push_back(std::move(right));
      todo.push_back(std::move(left));
    }
  }

 private:
  // Fewest symbols a split leaves on a side: MIN_PART, or a share of the
  // range, so that peeling small pieces off a large range one at a time
  // cannot make the search quadratic.
  static constexpr size_t MIN_PART = 128;
  static constexpr size_t MIN_PART_SHARE = 32;
  static constexpr size_t CANDIDATES = 16;  // per search round
  static constexpr size_t REFINE = 8;       // step shrink per round

  // The histogram of the symbols from the range's start up to pos.
  struct Prefix {
    Histogram h;
    size_t pos;
  };
  void advance(Prefix& p, size_t to) const {
    p.h.add(syms_ + p.pos, to - p.pos);
    p.pos = to;
  }

  // Symbols [a, b), their histogram and exact size as one block.
  struct Range {
    size_t a = 0, b = 0;
    Histogram h;
    uint64_t bits = 0;
  };

  // Whether r is to be split, and if so its two halves.
  bool split_point(const Range& r, Range* leftOut, Range* rightOut) {
    size_t n = r.b - r.a;
    if (n < 2 * MIN_PART + 1) {
      assert(n <= MAX_BLOCK_SYMBOLS);
      return false;
    }
    size_t minPart = std::max(MIN_PART, n / MIN_PART_SHARE);
    size_t lo = r.a + minPart, hi = r.b - minPart;
    SplitEstimator estimate(r.h);
    size_t step = std::max<size_t>((hi - lo) / CANDIDATES, 1);
    Prefix left{Histogram(), r.a};
    advance(left, lo);
    size_t best = scan(estimate, left, hi, step);
    while (step > fineStep_) {
      size_t to = std::min(hi, best + step);
      step = std::max<size_t>(step / REFINE, 1);
      best = scan(estimate, left, to, step);
    }
    advance(left, best);
    Range& l = *leftOut;
    Range& g = *rightOut;
    l.a = r.a;
    l.b = g.a = best;
    g.b = r.b;
    l.h = left.h;
    g.h = r.h;
    for (int i = 0; i < LITLEN_SYMBOLS; i++) g.h.litlen[i] -= l.h.litlen[i];
    for (int i = 0; i < DISTANCE_SYMBOLS; i++) g.h.dist[i] -= l.h.dist[i];
    g.h.extraBits -= l.h.extraBits;
    l.bits = block_bits(l.h);
    g.bits = block_bits(g.h);
    return n > MAX_BLOCK_SYMBOLS || l.bits + g.bits < r.bits;
  }

  // The candidate of least estimate among left.pos, left.pos + step, ... up
  // to `to`. left is left at the candidate before the best one (or at the
  // first candidate), where a finer round around the best one starts.
  size_t scan(const SplitEstimator& estimate, Prefix& left, size_t to, size_t step) {
    Prefix cur = left;
    size_t first = left.pos, best = first;
    double bestBits = std::numeric_limits<double>::max();
    for (size_t c = first; c <= to; c += step) {
      advance(cur, c);
      double bits = estimate.split_bits(cur.h);
      if (bits < bestBits) {
        bestBits = bits;
        best = c;
        advance(left, c > first ? c - step : first);
      }
    }
    return best;
  }

  const LzSymbol* syms_;
  std::vector<size_t>& ends_;
  size_t fineStep_;
};

// ---------------------------------------------------------------------------
// Parameters by level

struct LevelParams {
  bool optimal;        // binary tree + cost-driven parse
  bool lazy;           // hash chains: try the next position before taking a match
  uint32_t maxChain;   // chain links or tree nodes visited per search
  uint32_t goodLength; // lazy: a previous match this long quarters the search
  uint32_t maxLazy;    // lazy: a previous match this long is taken at once
  uint32_t niceLength; // a match this long ends the search
  int passes;          // optimal: cost passes per split
  int rounds;          // optimal: block splits, each followed by passes
  size_t splitStep;    // finest step, in symbols, of the block split search
};

LevelParams level_params(int level) {
  switch (std::clamp(level, 1, LH5_LEVEL_MAX)) {
    case 1: return {false, false, 4, 0, 0, 16, 0, 0, 64};
    case 2: return {false, false, 8, 0, 0, 32, 0, 0, 64};
    case 3: return {false, false, 32, 0, 0, 64, 0, 0, 64};
    case 4: return {false, true, 16, 8, 16, 32, 0, 0, 16};
    case 5: return {false, true, 32, 16, 32, 64, 0, 0, 16};
    case 6: return {false, true, 128, 32, 128, 128, 0, 0, 16};
    case 7: return {false, true, 256, 32, 256, 256, 0, 0, 8};
    case 8: return {true, false, 32, 0, 0, 128, 2, 1, 8};
    default: return {true, false, 128, 0, 0, 256, 5, 2, 1};
  }
}

// A match a parse may use: length and distance value.
struct Match {
  uint16_t length;
  uint16_t dist;
};

// Per-symbol costs, in bits, that the optimal parse uses within one block.
struct SymbolCosts {
  float literal[256];
  float length[MAX_MATCH + 1];  // by match length
  float dist[DISTANCE_SYMBOLS];               // with the extra bits
};

// The 3-byte hash that both match finders index by.
inline uint32_t hash3(const uint8_t* b) {
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
  return (v * 2654435761u) >> (32 - HASH_BITS);
}

// The parse of levels 8 and 9 of one segment [pos, end) of buf, whose bytes
// up to fill are there (the window behind the segment, and the look-ahead
// of a match past its end). Each segment is parsed by a parser of its own
// with a binary tree made afresh from the window's positions, so that the
// parse of a segment depends on the bytes alone: segments parse at the same
// time on several threads, and the stream is the same whatever the number
// of threads and however the input came in.
struct OptimalParser {
  explicit OptimalParser(const LevelParams& p) : params(p) {}

  const LevelParams& params;
  const uint8_t* buf = nullptr;
  uint32_t fill = 0;
  uint32_t pos = 0;

  // Root of each hash's tree and, by index & CYCLE_MASK, the two children
  // of each position's node.
  std::vector<int32_t> head;
  std::vector<int32_t> links;
  // The matches found at each position of the segment.
  std::vector<uint32_t> matchStart;
  std::vector<Match> matches;
  std::vector<float> cost;
  std::vector<Match> arrival;  // how each position is reached: length 1 is a literal
  std::vector<LzSymbol> symbols;  // the segment's parse

  void parse(const uint8_t* data, uint32_t dataEnd, uint32_t start, uint32_t end);
  uint32_t tree_matches(uint32_t p, uint32_t maxLength, Match* out);
  void find_all_matches(uint32_t end);
  void parse_matches_lazy(uint32_t n);
  void parse_optimal(uint32_t n, const std::vector<uint32_t>& blockEnds, const std::vector<SymbolCosts>& costs);
  void optimize_segment(uint32_t end);
  void emit_symbol(uint16_t litlen, uint32_t dist) { symbols.push_back({litlen, uint16_t(dist)}); }
};

}  // namespace

// ---------------------------------------------------------------------------
// The encoder

struct Lh5Encoder::State {
  Sink sink;
  LevelParams params;
  uint32_t segmentSize;

  // Input: buf[0, fill) holds history and unparsed bytes; pos is the next
  // byte to parse. Buffer indices are rebased by each slide.
  std::vector<uint8_t> buf;
  uint32_t fill = 0;
  uint32_t pos = 0;
  uint64_t inputTotal = 0;
  uint64_t outputTotal = 0;
  bool finished = false;

  // Hash chains (greedy and lazy levels): head of each hash's chain and,
  // by index & CYCLE_MASK, the previous position with the same hash.
  // Binary tree (optimal levels): root of each hash's tree and, by index &
  // CYCLE_MASK, the two children of each position's node.
  std::vector<int32_t> head;
  std::vector<int32_t> links;

  std::vector<LzSymbol> symbols;  // the segment's parse
  BitWriter bits;

  // Levels 8 and 9: the parsers of the segments of a batch, one a thread.
  std::vector<OptimalParser> parsers;
  uint32_t batch;  // segments parsed at once

  State(Sink s, int level, unsigned threads) : sink(std::move(s)), params(level_params(level)) {
    segmentSize = params.optimal ? OPTIMAL_SEGMENT_SIZE : SEGMENT_SIZE;
    batch = params.optimal ? std::clamp(threads, 1u, LH5_THREADS_MAX) : 1;
    buf.resize(HISTORY_MAX + batch * segmentSize + 2 * MAX_MATCH + BUFFER_SLACK);
    if (!params.optimal) {
      head.assign(HASH_SIZE, NO_POS);
      links.assign(CYCLE, NO_POS);
    }
  }

  uint32_t capacity() const { return uint32_t(buf.size() - BUFFER_SLACK); }

  void write(const uint8_t* data, size_t size);
  void finish();
  void process_segment(uint32_t end);
  void process(uint32_t end) { params.optimal ? parse_batch(end) : process_segment(end); }
  void slide();
  void deliver(bool all);

  // Hash chains
  uint32_t hash(uint32_t p) const { return hash3(buf.data() + p); }
  int32_t insert(uint32_t p) {
    uint32_t h = hash(p);
    int32_t c = head[h];
    head[h] = int32_t(p);
    links[p & CYCLE_MASK] = c;
    return c;
  }
  uint32_t longest_match(uint32_t p, int32_t cand, uint32_t better, uint32_t chain, uint32_t* distOut) const;
  void parse_greedy(uint32_t end);
  void parse_lazy(uint32_t end);

  void parse_batch(uint32_t end);

  void emit_symbol(uint16_t litlen, uint32_t dist) { symbols.push_back({litlen, uint16_t(dist)}); }
  void encode_symbols();
  void write_block(const LzSymbol* s, size_t n);
};

namespace {

// Number of equal bytes at a and b, at most limit.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t len = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (len + 8 <= limit) {
      uint64_t x, y;
      std::memcpy(&x, a + len, 8);
      std::memcpy(&y, b + len, 8);
      if (uint64_t d = x ^ y) return len + uint32_t(std::countr_zero(d)) / 8;
      len += 8;
    }
  }
  while (len < limit && a[len] == b[len]) len++;
  return len;
}

}  // namespace

uint32_t Lh5Encoder::State::longest_match(uint32_t p, int32_t cand, uint32_t better, uint32_t chain,
                                          uint32_t* distOut) const {
  uint32_t maxLength = std::min(MAX_MATCH, fill - p);
  if (better >= maxLength) return 0;
  int32_t lowest = p > WINDOW_SIZE ? int32_t(p - WINDOW_SIZE) : 0;
  uint32_t best = better;
  uint32_t found = 0;
  const uint8_t* cur = buf.data() + p;
  while (cand >= lowest && chain-- > 0) {
    const uint8_t* m = buf.data() + cand;
    if (m[best] == cur[best] && m[0] == cur[0] && m[1] == cur[1]) {
      uint32_t len = match_length(m, cur, maxLength);
      if (len > best) {
        best = len;
        found = len;
        *distOut = p - uint32_t(cand) - 1;
        if (len >= params.niceLength || len == maxLength) break;
      }
    }
    cand = links[uint32_t(cand) & CYCLE_MASK];
  }
  return found >= MIN_MATCH ? found : 0;
}

namespace {
// A 3-byte match this far back costs about as much as three literals.
constexpr uint32_t TOO_FAR = 4096;
}  // namespace

void Lh5Encoder::State::parse_greedy(uint32_t end) {
  uint32_t p = pos;
  while (p < end) {
    uint32_t len = 0, dist = 0;
    if (p + MIN_MATCH <= fill) {
      int32_t cand = insert(p);
      len = longest_match(p, cand, MIN_MATCH - 1, params.maxChain, &dist);
      if (len == MIN_MATCH && dist >= TOO_FAR) len = 0;
    }
    if (len >= MIN_MATCH) {
      emit_symbol(match_symbol(len), dist);
      for (uint32_t q = p + 1; q < p + len; q++)
        if (q + MIN_MATCH <= fill) insert(q);
      p += len;
    } else {
      emit_symbol(buf[p], 0);
      p++;
    }
  }
  pos = p;
}

void Lh5Encoder::State::parse_lazy(uint32_t end) {
  // As in deflate's lazy evaluation: the match found at p - 1 (prevLength)
  // is taken only if the match at p is not longer.
  uint32_t p = pos;
  bool pending = false;  // the byte at p - 1 is not yet emitted
  uint32_t prevLength = 0, prevDist = 0;
  while (p < end || pending) {
    uint32_t len = 0, dist = 0;
    if (p + MIN_MATCH <= fill) {
      int32_t cand = insert(p);
      if (!pending || prevLength < params.maxLazy) {
        uint32_t chain = params.maxChain;
        if (pending && prevLength >= params.goodLength) chain >>= 2;
        len = longest_match(p, cand, pending ? std::max(prevLength, MIN_MATCH - 1) : MIN_MATCH - 1, chain,
                            &dist);
        if (len == MIN_MATCH && dist >= TOO_FAR) len = 0;
      }
    }
    if (pending && prevLength >= MIN_MATCH && len <= prevLength) {
      emit_symbol(match_symbol(prevLength), prevDist);
      uint32_t matchEnd = p - 1 + prevLength;
      for (uint32_t q = p + 1; q < matchEnd; q++)
        if (q + MIN_MATCH <= fill) insert(q);
      p = matchEnd;
      pending = false;
    } else if (pending) {
      emit_symbol(buf[p - 1], 0);
      if (p >= fill) break;
      prevLength = len;
      prevDist = dist;
      p++;
    } else {
      if (p >= fill) break;
      pending = true;
      prevLength = len;
      prevDist = dist;
      p++;
    }
  }
  pos = p;
}

// ---------------------------------------------------------------------------
// Optimal parse

// Inserts p into its hash's binary tree and lists the matches met on the
// way, of increasing length (each the nearest of its length on the path).
// The tree keeps the positions of a hash ordered by the bytes that follow
// them, newest at the root; the search walks down from the root, shortening
// nothing it does not compare.
uint32_t OptimalParser::tree_matches(uint32_t p, uint32_t maxLength, Match* out) {
  uint32_t h = hash3(buf + p);
  int32_t cand = head[h];
  head[h] = int32_t(p);
  int32_t* smaller = &links[2 * (p & CYCLE_MASK)];
  int32_t* larger = &links[2 * (p & CYCLE_MASK) + 1];
  uint32_t smallerLen = 0, largerLen = 0;
  uint32_t best = MIN_MATCH - 1;
  uint32_t count = 0;
  int32_t lowest = p > WINDOW_SIZE ? int32_t(p - WINDOW_SIZE) : 0;
  uint32_t depth = params.maxChain;
  const uint8_t* cur = buf + p;
  for (;;) {
    if (cand < lowest || depth-- == 0) {
      *smaller = *larger = NO_POS;
      break;
    }
    int32_t* pair = &links[2 * (uint32_t(cand) & CYCLE_MASK)];
    const uint8_t* m = buf + cand;
    uint32_t len = std::min(smallerLen, largerLen);
    if (m[len] == cur[len]) {
      len += 1 + match_length(m + len + 1, cur + len + 1, maxLength - len - 1);
      if (len > best) {
        best = len;
        out[count++] = {uint16_t(len), uint16_t(p - uint32_t(cand) - 1)};
      }
      if (len == maxLength) {
        // cand is p's equal as far as compared: p takes its place.
        *smaller = pair[0];
        *larger = pair[1];
        break;
      }
    }
    if (m[len] < cur[len]) {
      *smaller = cand;
      smaller = &pair[1];
      cand = *smaller;
      smallerLen = len;
    } else {
      *larger = cand;
      larger = &pair[0];
      cand = *larger;
      largerLen = len;
    }
  }
  return count;
}

// Matches kept per position at most, which bounds the memory of the
// optimal parse whatever the input.
constexpr uint32_t MAX_KEPT_MATCHES = 8;

// Finds the matches of every position in [pos, end): matchStart[j] indexes
// the first match of pos + j in matches. After a match of niceLength or
// more, the positions it covers are inserted without keeping their matches.
void OptimalParser::find_all_matches(uint32_t end) {
  uint32_t n = end - pos;
  matchStart.assign(n + 1, 0);
  matches.clear();
  Match found[MAX_MATCH];
  uint32_t skipTo = pos;
  for (uint32_t p = pos; p < end; p++) {
    matchStart[p - pos] = uint32_t(matches.size());
    uint32_t maxLength = std::min(MAX_MATCH, fill - p);
    if (maxLength < MIN_MATCH) continue;
    uint32_t count = tree_matches(p, maxLength, found);
    if (p < skipTo || count == 0) continue;
    if (count > MAX_KEPT_MATCHES) {
      // Keep the nearest short ones and the longest ones. A dropped match
      // only leaves its lengths to a longer, farther one, which covers them.
      constexpr uint32_t half = MAX_KEPT_MATCHES / 2;
      std::copy(found + count - half, found + count, found + half);
      count = MAX_KEPT_MATCHES;
    }
    matches.insert(matches.end(), found, found + count);
    if (found[count - 1].length >= params.niceLength) skipTo = p + found[count - 1].length;
  }
  matchStart[n] = uint32_t(matches.size());
}

// A first parse for the statistics, lazy over the matches found: the
// longest match at each position unless the next position has a longer one.
void OptimalParser::parse_matches_lazy(uint32_t n) {
  symbols.clear();
  auto longest = [&](uint32_t j) {
    return matchStart[j + 1] > matchStart[j] ? matches[matchStart[j + 1] - 1] : Match{0, 0};
  };
  for (uint32_t j = 0; j < n;) {
    Match m = longest(j);
    uint32_t len = std::min<uint32_t>(m.length, n - j);
    if (len == MIN_MATCH && m.dist >= TOO_FAR) len = 0;
    if (len >= MIN_MATCH && j + 1 < n && longest(j + 1).length > len) len = 0;
    if (len >= MIN_MATCH) {
      emit_symbol(match_symbol(len), m.dist);
      j += len;
    } else {
      emit_symbol(buf[pos + j], 0);
      j++;
    }
  }
}

namespace {

// Costs from a block's statistics: -log2 of each symbol's share; a symbol
// not seen costs a little more than the rarest one could.
void costs_from_histogram(const Histogram& h, SymbolCosts& c) {
  double total = 0;
  for (uint32_t f : h.litlen) total += f;
  double unseen = std::log2(total + 2) + 1;
  auto bits = [&](uint32_t f, double t) { return f ? float(std::log2(t / f)) : float(unseen); };
  for (int i = 0; i < 256; i++) c.literal[i] = bits(h.litlen[i], total);
  for (uint32_t len = MIN_MATCH; len <= MAX_MATCH; len++) c.length[len] = bits(h.litlen[match_symbol(len)], total);
  double dtotal = 0;
  for (uint32_t f : h.dist) dtotal += f;
  unseen = std::log2(dtotal + 2) + 1;
  for (int d = 0; d < DISTANCE_SYMBOLS; d++) c.dist[d] = bits(h.dist[d], dtotal) + float(dist_extra_bits(d));
}

}  // namespace

// The parse of least cost over the segment's n positions, block b's costs
// applying to the symbols that start in [blockEnds[b - 1], blockEnds[b]).
void OptimalParser::parse_optimal(uint32_t n, const std::vector<uint32_t>& blockEnds,
                                      const std::vector<SymbolCosts>& costs) {
  constexpr float INF = std::numeric_limits<float>::max();
  cost.assign(n + 1, INF);
  arrival.resize(n + 1);
  cost[0] = 0;
  size_t b = 0;
  const uint8_t* data = buf + pos;
  for (uint32_t j = 0; j < n; j++) {
    while (j >= blockEnds[b]) b++;
    const SymbolCosts& sc = costs[b];
    float c = cost[j];
    float lit = c + sc.literal[data[j]];
    if (lit < cost[j + 1]) {
      cost[j + 1] = lit;
      arrival[j + 1] = {1, 0};
    }
    uint32_t prevLength = MIN_MATCH - 1;
    for (uint32_t k = matchStart[j]; k < matchStart[j + 1]; k++) {
      uint32_t maxLength = std::min<uint32_t>(matches[k].length, n - j);
      if (maxLength <= prevLength) break;
      float base = c + sc.dist[dist_symbol(matches[k].dist)];
      for (uint32_t len = prevLength + 1; len <= maxLength; len++) {
        float t = base + sc.length[len];
        if (t < cost[j + len]) {
          cost[j + len] = t;
          arrival[j + len] = {uint16_t(len), matches[k].dist};
        }
      }
      prevLength = maxLength;
    }
  }
  // Walk back from the end, then reverse into symbols.
  symbols.clear();
  for (uint32_t i = n; i > 0;) {
    Match a = arrival[i];
    if (a.length == 1)
      emit_symbol(data[i - 1], 0);
    else
      emit_symbol(match_symbol(a.length), a.dist);
    i -= a.length;
  }
  std::reverse(symbols.begin(), symbols.end());
}

namespace {

// Histograms of the symbols that start in each block [blockEnds[b - 1],
// blockEnds[b]) of input positions.
std::vector<Histogram> histograms_by_block(const std::vector<LzSymbol>& syms,
                                           const std::vector<uint32_t>& blockEnds) {
  std::vector<Histogram> hist(blockEnds.size());
  size_t b = 0;
  uint32_t at = 0;
  for (LzSymbol s : syms) {
    while (at >= blockEnds[b]) b++;
    hist[b].add(s);
    at += symbol_length(s.litlen);
  }
  return hist;
}

}  // namespace

// Level 8 and 9: cut the segment into blocks by a first parse, then parse
// again and again with each block's costs taken from the previous parse,
// keeping the parse of least size; then cut the best parse into blocks anew.
void OptimalParser::optimize_segment(uint32_t end) {
  uint32_t n = end - pos;
  find_all_matches(end);
  parse_matches_lazy(n);
  std::vector<LzSymbol> best = symbols;
  std::vector<size_t> ends;
  std::vector<uint32_t> blockEnds;
  std::vector<SymbolCosts> costs;
  for (int round = 0; round < params.rounds; round++) {
    ends.clear();
    BlockSplitter(best.data(), ends, std::max<size_t>(params.splitStep, 8)).split(0, best.size());
    blockEnds.clear();
    uint32_t at = 0;
    size_t i = 0;
    for (size_t e : ends) {
      for (; i < e; i++) at += symbol_length(best[i].litlen);
      blockEnds.push_back(at);
    }
    uint64_t bestBits = 0;
    for (const Histogram& h : histograms_by_block(best, blockEnds)) bestBits += block_bits(h);
    symbols = best;
    costs.resize(blockEnds.size());
    for (int pass = 0; pass < params.passes; pass++) {
      std::vector<Histogram> hist = histograms_by_block(symbols, blockEnds);
      for (size_t b = 0; b < hist.size(); b++) costs_from_histogram(hist[b], costs[b]);
      parse_optimal(n, blockEnds, costs);
      uint64_t total = 0;
      for (const Histogram& h : histograms_by_block(symbols, blockEnds)) total += block_bits(h);
      if (total < bestBits) {
        bestBits = total;
        best = symbols;
      }
    }
  }
  symbols = std::move(best);
  pos = end;
}

void Lh5Encoder::State::write_block(const LzSymbol* s, size_t n) {
  assert(n >= 1 && n <= MAX_BLOCK_SYMBOLS);
  Histogram h;
  h.add(s, n);
  static thread_local BlockCode c;
  build_block_code(h, c, true);
  write_header(bits, c, uint32_t(n));
  for (size_t i = 0; i < n; i++) {
    uint16_t sym = s[i].litlen;
    bits.put(c.litlenCode[sym], c.litlenLen[sym]);
    if (sym >= FIRST_MATCH_SYMBOL) {
      int d = dist_symbol(s[i].dist);
      bits.put(c.distCode[d], c.distLen[d]);
      if (d > 1) bits.put(s[i].dist - (1u << (d - 1)), d - 1);
    }
  }
  deliver(false);
}

void Lh5Encoder::State::encode_symbols() {
  if (symbols.empty()) return;
  std::vector<size_t> ends;
  BlockSplitter(symbols.data(), ends, params.splitStep).split(0, symbols.size());
  size_t start = 0;
  for (size_t e : ends) {
    write_block(symbols.data() + start, e - start);
    start = e;
  }
  symbols.clear();
}

void Lh5Encoder::State::deliver(bool all) {
  if (!all && bits.out.size() < OUTPUT_FLUSH) return;
  if (!bits.out.empty()) {
    sink(bits.out.data(), bits.out.size());
    outputTotal += bits.out.size();
    bits.out.clear();
  }
}

void Lh5Encoder::State::process_segment(uint32_t end) {
  symbols.clear();
  if (params.lazy)
    parse_lazy(end);
  else
    parse_greedy(end);
  encode_symbols();
  slide();
}

// Levels 8 and 9: [pos, end) in segments, each parsed by its own parser,
// the first on this thread and the others on threads of their own, then
// written in order. A thread that cannot be started leaves its segment to
// this thread: the stream is the same.
void Lh5Encoder::State::parse_batch(uint32_t end) {
  uint32_t count = (end - pos + segmentSize - 1) / segmentSize;
  while (parsers.size() < count) parsers.emplace_back(params);
  auto parse = [&](uint32_t i) {
    parsers[i].parse(buf.data(), fill, pos + i * segmentSize, std::min(pos + (i + 1) * segmentSize, end));
  };
  std::vector<std::thread> running;
  std::vector<uint32_t> here{0};
  for (uint32_t i = 1; i < count; i++) {
    try {
      running.emplace_back(parse, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  for (uint32_t i : here) parse(i);
  for (std::thread& t : running) t.join();
  for (uint32_t i = 0; i < count; i++) {
    symbols.swap(parsers[i].symbols);
    encode_symbols();
  }
  pos = end;
  slide();
}

void OptimalParser::parse(const uint8_t* data, uint32_t dataEnd, uint32_t start, uint32_t end) {
  buf = data;
  fill = dataEnd;
  head.assign(HASH_SIZE, NO_POS);
  links.assign(2 * CYCLE, NO_POS);
  // The window's positions go into the tree first, their matches unused.
  Match found[MAX_MATCH];
  for (uint32_t p = start > WINDOW_SIZE ? start - WINDOW_SIZE : 0; p < start; p++)
    if (fill - p >= MIN_MATCH) tree_matches(p, std::min(MAX_MATCH, fill - p), found);
  pos = start;
  symbols.clear();
  optimize_segment(end);
}

void Lh5Encoder::State::slide() {
  if (pos < HISTORY_MAX) return;
  uint32_t shift = (pos - WINDOW_SIZE) / CYCLE * CYCLE;
  std::memmove(buf.data(), buf.data() + shift, fill - shift);
  fill -= shift;
  pos -= shift;
  auto rebase = [shift](std::vector<int32_t>& v) {
    for (int32_t& x : v) x = x >= int32_t(shift) ? x - int32_t(shift) : NO_POS;
  };
  rebase(head);
  rebase(links);
}

void Lh5Encoder::State::write(const uint8_t* data, size_t size) {
  assert(!finished);
  while (size > 0) {
    uint32_t n = uint32_t(std::min<size_t>(size, capacity() - fill));
    std::memcpy(buf.data() + fill, data, n);
    fill += n;
    data += n;
    size -= n;
    inputTotal += n;
    // Parse a batch of segments once every position in it has a full match
    // of look-ahead.
    while (fill >= pos + batch * segmentSize + MAX_MATCH + 1) process(pos + batch * segmentSize);
  }
}

void Lh5Encoder::State::finish() {
  if (finished) return;
  while (pos < fill) process(std::min(pos + batch * segmentSize, fill));
  bits.pad();
  deliver(true);
  finished = true;
}

Lh5Encoder::Lh5Encoder(Sink sink, int level, unsigned threads)
    : state(std::make_unique<State>(std::move(sink), level, threads)) {}
Lh5Encoder::~Lh5Encoder() = default;

void Lh5Encoder::write(const uint8_t* data, size_t size) { state->write(data, size); }
void Lh5Encoder::finish() { state->finish(); }
uint64_t Lh5Encoder::input_size() const { return state->inputTotal; }
uint64_t Lh5Encoder::output_size() const { return state->outputTotal; }

int lh5_code_lengths(const uint32_t* freq, int n, uint8_t* lengths) {
  assert(n >= 0 && n <= LITLEN_SYMBOLS);
  return build_lengths(freq, n, lengths);
}

std::vector<uint8_t> lh5_compress(const uint8_t* data, size_t size, int level, unsigned threads) {
  std::vector<uint8_t> out;
  Lh5Encoder enc([&out](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); }, level, threads);
  enc.write(data, size);
  enc.finish();
  return out;
}
