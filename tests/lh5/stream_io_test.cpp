// DecompressedStream's reads of its file and its delivery at the edges: the
// refills it makes and when, the bytes it never reads, failed reads, the
// limits of the memory open, and requests at and beyond N.
#include <gtest/gtest.h>

#include "lh5/stream.h"
#include "stream_test_util.h"

using namespace lh5test;

namespace {

// The byte counts of DosRead calls while a test traces them.
std::vector<ULONG>& traced_reads() {
  static std::vector<ULONG> reads;
  return reads;
}

void trace_reads(PlatformService service, HFILE, ULONG count) {
  if (service == SVC_READ) traced_reads().push_back(count);
}

struct ReadTrace {
  ReadTrace() {
    traced_reads().clear();
    platform_set_trace(trace_reads);
  }
  ~ReadTrace() { platform_set_trace(nullptr); }
};

// The same random bytes for every n.
Bytes random_bytes(uint32_t n) {
  Rng rng(99);
  Bytes b;
  for (uint32_t i = 0; i < n; i++) b.push_back(uint8_t(rng()));
  return b;
}

// A single block of n random literals; bitsAfter[i] is where literal i ends.
Bytes literal_stream(uint32_t n, std::vector<size_t>* bitsAfter) {
  BitWriter w;
  std::vector<Op> ops;
  for (uint8_t b : random_bytes(n)) ops.push_back(Op::lit(b));
  w.put(n, 16);
  put_length_fields(w, full_code_length_lengths(), 5, 0);
  put_litlen_lengths(w, full_litlen_lengths(), full_code_length_lengths());
  put_length_fields(w, full_distance_lengths(), 4);
  for (uint32_t i = 0; i < n; i++) {
    put_ops(w, {ops[i]}, full_litlen_lengths(), full_distance_lengths());
    bitsAfter->push_back(w.bit_size());
  }
  return w.data();
}

// The reads of a stream that looks 16 bits ahead: after the bits up to
// consumed are used, min(T, ceil((consumed + 16) / 8)) bytes are taken, in
// refills of min(8192, what is left).
std::vector<ULONG> expected_reads(size_t consumed, uint32_t t) {
  std::vector<ULONG> reads = {STREAM_HEADER_SIZE};
  size_t taken = std::min<size_t>(t, (consumed + 16 + 7) / 8);
  for (size_t at = 0; at < taken; at += STREAM_CHUNK_SIZE) {
    reads.push_back(ULONG(std::min<size_t>(STREAM_CHUNK_SIZE, t - at)));
  }
  return reads;
}

// After the open and after each chunk: exactly the reads of a reader that
// looks 16 bits ahead, the file where they leave it, and never a byte of
// what lies behind the T compressed bytes.
TEST(StreamInput, RefillsComeWhenTheLookAheadNeedsThem) {
  struct Case {
    uint32_t n;
    uint32_t t;  // T, when the stream is padded to it with bytes it never needs
  };
  // A stream that ends a few bits short of its first 8192 bytes, padded to
  // 8200: when it ends, the first refill is used up, but as fewer than 16
  // bits were due beyond it, the second refill is never made.
  std::vector<size_t> bits;
  literal_stream(7500, &bits);
  uint32_t fitting = 1;
  while ((bits[fitting - 1] + 7) / 8 < STREAM_CHUNK_SIZE - 4) fitting++;
  const Case cases[] = {{0, 0}, {1, 0}, {700, 0}, {7270, 0}, {fitting, STREAM_CHUNK_SIZE + 8}, {30000, 0}};
  for (const Case& c : cases) {
    const uint32_t n = c.n;
    SCOPED_TRACE("N = " + std::to_string(n) + ", T = " + std::to_string(c.t));
    std::vector<size_t> bitsAfter;
    Bytes compressed = n == 0 ? Bytes{} : literal_stream(n, &bitsAfter);
    if (c.t != 0) {
      // With its 16 bits of look-ahead the reader needs at most 2 bytes more.
      ASSERT_LE(compressed.size() + 2, STREAM_CHUNK_SIZE);
      compressed.resize(c.t, 0x77);
    }
    uint32_t t = uint32_t(compressed.size());
    TempFile f("parvane_lh5_reads.bin");
    Bytes file = with_header(compressed, n);
    file.insert(file.end(), 5000, 0x5A);  // what lies behind T
    write_file(f.path, file);
    HFILE hf = open_for_reading(f.path);
    ASSERT_NE(hf, 0u);
    ReadTrace trace;
    stream_open_file(hf);
    EXPECT_EQ(traced_reads(), expected_reads(0, t));
    EXPECT_EQ(file_position(hf), STREAM_HEADER_SIZE + std::min(t, STREAM_CHUNK_SIZE));
    for (uint32_t chunkEnd = STREAM_CHUNK_SIZE; n != 0; chunkEnd += STREAM_CHUNK_SIZE) {
      uint32_t last = std::min(chunkEnd, n) - 1;
      stream_skip_to(last + 1);
      EXPECT_EQ(traced_reads(), expected_reads(bitsAfter[last], t)) << "after byte " << last;
      if (last + 1 == n) break;
    }
    EXPECT_FALSE(stream_failed());
    ULONG read = 0;
    for (ULONG r : traced_reads()) read += r;
    EXPECT_EQ(file_position(hf), read);
    if (c.t == 0) {
      EXPECT_EQ(read, STREAM_HEADER_SIZE + t);
    }
    DosClose(hf);
  }
}

// A read that fails or comes short fails the stream; the bytes before the
// chunk in which it happens are delivered.
TEST(StreamInput, FailedAndShortReadsFailTheStream) {
  std::vector<size_t> bitsAfter;
  const uint32_t n = 30000;
  const Bytes compressed = literal_stream(n, &bitsAfter);
  const Bytes expected = random_bytes(n);
  struct Case {
    const char* name;
    ULONG failRead;     // the read made to fail (1: the header), or 0
    size_t fileSize;    // bytes of the file kept, or 0 for all
    uint32_t goodBytes; // bytes delivered right before the fault
  };
  const Case cases[] = {
      {"header read fails", 1, 0, 0},
      {"file ends inside the header", 0, 5, 0},
      {"first refill fails", 2, 0, 0},
      {"first refill comes short", 0, STREAM_HEADER_SIZE + 100, 0},
      {"second refill fails", 3, 0, 0},  // due within the first chunk
      // Nine bits a literal: the third refill is due in the second chunk.
      {"third refill comes short", 0, STREAM_HEADER_SIZE + 2 * STREAM_CHUNK_SIZE + 10, STREAM_CHUNK_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = with_header(compressed, n);
    if (c.fileSize != 0) file.resize(c.fileSize);
    TempFile f("parvane_lh5_short.bin");
    write_file(f.path, file);
    HFILE hf = open_for_reading(f.path);
    ASSERT_NE(hf, 0u);
    platform_reset_calls();
    if (c.failRead != 0) platform_fail_call(SVC_READ, c.failRead);
    stream_open_file(hf);
    Bytes out(n);
    stream_read(out.data(), n);
    platform_fail_call(SVC_READ, 0);
    EXPECT_TRUE(stream_failed());
    EXPECT_EQ(stream_fault(), STREAM_READ_FAILED);
    EXPECT_EQ(stream_position(), n);
    // The chunks before the one whose decoding needed the read are right;
    // from that chunk on everything is zero.
    long good = long(c.goodBytes);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + good, expected.begin()));
    EXPECT_EQ(Bytes(out.begin() + good, out.end()), Bytes(n - c.goodBytes, 0));
    DosClose(hf);
  }
}

// The memory open takes a block of at most 8 + 8192 bytes that holds the T
// compressed bytes; bytes behind them in the block are not used.
TEST(StreamInput, MemoryOpenLimits) {
  std::vector<size_t> bitsAfter;
  const uint32_t n = 700;
  const Bytes compressed = literal_stream(n, &bitsAfter);
  const Bytes expected = random_bytes(n);
  struct Case {
    const char* name;
    uint32_t t;          // T in the header
    uint32_t blockSize;  // the size passed
    bool ok;
  };
  const uint32_t c = uint32_t(compressed.size());
  const Case cases[] = {
      {"exact block", c, STREAM_HEADER_SIZE + c, true},
      {"bytes behind T in the block", c, STREAM_HEADER_SIZE + c + 50, true},
      {"T of 8192, the largest block", STREAM_CHUNK_SIZE, STREAM_HEADER_SIZE + STREAM_CHUNK_SIZE, true},
      {"block above 8 + 8192", c, STREAM_HEADER_SIZE + STREAM_CHUNK_SIZE + 1, false},
      {"T larger than the block holds", c + 1, STREAM_HEADER_SIZE + c, false},
      {"block shorter than a header", 0, 7, false},
      {"empty block", 0, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes block = with_header(compressed, n);
    block.resize(STREAM_HEADER_SIZE + STREAM_CHUNK_SIZE + 1, 0);  // zeros behind: trailing zero bits
    block[0] = uint8_t(k.t);
    block[1] = uint8_t(k.t >> 8);
    stream_open_memory(block.data(), k.blockSize);
    Bytes out(n);
    stream_read(out.data(), n);
    EXPECT_EQ(stream_failed(), !k.ok);
    if (k.ok) {
      EXPECT_EQ(out, expected);
    } else {
      EXPECT_EQ(stream_fault(), STREAM_BAD_BLOCK);
      EXPECT_EQ(out, Bytes(n, 0));
    }
  }
}

// Opens a small stream of "abcdefgh" repeated to n bytes in memory.
void open_small(uint32_t n, Bytes* expected) {
  BitWriter w;
  std::vector<Op> ops;
  for (char ch : std::string("abcdefgh")) ops.push_back(Op::lit(uint8_t(ch)));
  for (uint32_t made = 8; made < n; made += std::min(256u, n - made)) ops.push_back(Op::copy(std::min(256u, n - made), 8));
  if (n < 8) ops.resize(n);
  put_block(w, ops);
  expected->clear();
  apply_ops(*expected, ops);
  static Bytes block;
  block = with_header(w.data(), n);
  stream_open_memory(block.data(), uint32_t(block.size()));
}

// Count 0, skips to the position and to N, and the requests that a valid
// package never makes: at or beyond N, and backwards.
TEST(StreamEdges, EdgesOfReadAndSkip) {
  Bytes expected;
  const uint32_t n = 20000;
  struct Step {
    char op;          // 'g' get_byte, 'r' read count, 's' skip_to offset
    uint32_t arg;
    uint32_t position;  // the position after it
    bool failed;        // the state after it
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"read of 0 bytes reads nothing", {{'r', 0, 0, false}, {'g', 0, 1, false}}},
      {"skip to the position reads nothing", {{'s', 0, 0, false}, {'r', 10, 10, false}, {'s', 10, 10, false}}},
      {"skip to N, then to N again", {{'s', n, n, false}, {'s', n, n, false}, {'r', 0, n, false}}},
      {"skip across chunks, then read", {{'s', 8191, 8191, false}, {'r', 3, 8194, false}, {'s', 16384, 16384, false}}},
      {"get_byte at N", {{'s', n - 1, n - 1, false}, {'g', 0, n, false}, {'g', 0, n + 1, true}}},
      {"read across N", {{'s', n - 5, n - 5, false}, {'r', 10, n + 5, true}}},
      {"skip beyond N", {{'s', 100, 100, false}, {'s', n + 1, n + 1, true}, {'g', 0, n + 2, true}}},
      {"skip beyond N from N", {{'s', n, n, false}, {'s', n + 7, n + 7, true}}},
      {"skip backwards", {{'r', 50, 50, false}, {'s', 10, 50, true}, {'s', 60, 60, true}, {'s', 5, 60, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_small(n, &expected);
    Bytes buf;
    for (const Step& s : c.steps) {
      uint32_t before = stream_position();
      bool wasFailed = stream_failed();
      if (s.op == 'g') {
        uint8_t b = stream_get_byte();
        EXPECT_EQ(b, before < n && !stream_failed() ? expected[before] : 0);
      } else if (s.op == 'r') {
        buf.assign(s.arg + 1, 0xEE);
        stream_read(buf.data(), s.arg);
        EXPECT_EQ(buf[s.arg], 0xEE);  // nothing written behind count
        for (uint32_t i = 0; i < s.arg; i++) {
          uint32_t p = before + i;
          EXPECT_EQ(buf[i], p < n && !wasFailed ? expected[p] : 0) << "at " << p;
        }
      } else {
        stream_skip_to(s.arg);
      }
      EXPECT_EQ(stream_position(), s.position);
      EXPECT_EQ(stream_failed(), s.failed);
      if (s.failed) {
        EXPECT_EQ(stream_fault(), STREAM_PAST_END);
      }
    }
  }
}

// An empty stream delivers nothing, and a new open forgets a failure.
TEST(StreamEdges, EmptyStreamAndReopen) {
  Bytes block = with_header({}, 0);
  stream_open_memory(block.data(), uint32_t(block.size()));
  EXPECT_EQ(stream_size(), 0u);
  stream_skip_to(0);
  EXPECT_FALSE(stream_failed());
  EXPECT_EQ(stream_get_byte(), 0);
  EXPECT_TRUE(stream_failed());
  EXPECT_EQ(stream_fault(), STREAM_PAST_END);

  Bytes expected;
  open_small(100, &expected);
  EXPECT_FALSE(stream_failed());
  EXPECT_EQ(stream_fault(), STREAM_OK);
  EXPECT_EQ(stream_position(), 0u);
  Bytes out(100);
  stream_read(out.data(), 100);
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(stream_failed());
}

// Byte-by-byte delivery is the same as reads and skips across a larger
// stream with many chunks.
TEST(StreamEdges, GetByteAndReadAgree) {
  Bytes expected;
  const uint32_t n = 100000;
  open_small(n, &expected);
  Bytes out;
  for (uint32_t i = 0; i < n; i++) out.push_back(stream_get_byte());
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(stream_failed());
}

}  // namespace
