// DecompressedStream over streams that break the format's rules: each is
// named after its fault, must put the stream into the failed state with that
// fault, deliver zeros from then on, and neither crash nor hang.
#include <gtest/gtest.h>

#include <functional>

#include "lh5/stream.h"
#include "stream_test_util.h"

using namespace lh5test;

namespace {

// The parts of a block header with complete codes over every symbol.
void put_code_length_code(BitWriter& w) { put_length_fields(w, full_code_length_lengths(), 5, 0); }
void put_litlen_code(BitWriter& w) { put_litlen_lengths(w, full_litlen_lengths(), full_code_length_lengths()); }

// Literal/length lengths sent through the full code-length code.
void put_litlen_code_of(BitWriter& w, std::vector<uint8_t> ll) {
  ll.resize(510, 0);
  put_litlen_lengths(w, ll, full_code_length_lengths());
}

// The code-length symbol t with the full code-length code.
void put_t(BitWriter& w, unsigned t) {
  std::vector<uint8_t> cl = full_code_length_lengths();
  w.put(canonical_codes(cl)[t], cl[t]);
}

struct FaultCase {
  const char* name;
  std::function<void(BitWriter&)> write;
  StreamFault fault;
  uint32_t n = 100;  // N of the stream
  bool padded = true;  // 64 bytes of 1 bits follow the case's bits
};

const std::vector<FaultCase>& fault_cases() {
  static const std::vector<FaultCase> cases = {
      {"CodeLengthCountAbove19", [](BitWriter& w) {
         w.put(10, 16);
         w.put(20, 5);
         for (int i = 0; i < 20; i++) w.put_length_field(5);
       }, STREAM_BAD_COUNT},
      {"LitLenCountAbove510", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         w.put(511, 9);
         for (int i = 0; i < 511; i++) put_t(w, 11);
       }, STREAM_BAD_COUNT},
      {"DistanceCountAbove14", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code(w);
         w.put(15, 4);
         for (int i = 0; i < 15; i++) w.put_length_field(4);
       }, STREAM_BAD_COUNT},
      {"CodeLengthOneSymbol19", [](BitWriter& w) {
         w.put(10, 16);
         w.put(0, 5);
         w.put(19, 5);
       }, STREAM_BAD_SYMBOL},
      {"CodeLengthOneSymbol31", [](BitWriter& w) {
         w.put(10, 16);
         w.put(0, 5);
         w.put(31, 5);
       }, STREAM_BAD_SYMBOL},
      {"LitLenOneSymbol510", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         w.put(0, 9);
         w.put(510, 9);
       }, STREAM_BAD_SYMBOL},
      {"LitLenOneSymbol511", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         w.put(0, 9);
         w.put(511, 9);
       }, STREAM_BAD_SYMBOL},
      {"DistanceOneSymbol14", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code(w);
         w.put(0, 4);
         w.put(14, 4);
       }, STREAM_BAD_SYMBOL},
      {"DistanceOneSymbol15", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code(w);
         w.put(0, 4);
         w.put(15, 4);
       }, STREAM_BAD_SYMBOL},
      {"CodeLengthLengthOf17", [](BitWriter& w) {
         w.put(10, 16);
         w.put(1, 5);
         w.put_length_field(17);  // 7 and ten 1 bits
       }, STREAM_BAD_LENGTH},
      {"CodeLengthEndlessOnes", [](BitWriter& w) {
         w.put(10, 16);
         w.put(19, 5);
         w.put(7, 3);
         for (int i = 0; i < 200; i++) w.put_bit(1);
       }, STREAM_BAD_LENGTH},
      {"DistanceLengthOf17", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code(w);
         w.put(1, 4);
         w.put_length_field(17);
       }, STREAM_BAD_LENGTH},
      {"ShortZeroRunPastTheAlphabet", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         w.put(510, 9);
         put_t(w, 2);
         w.put(495 - 20, 9);  // 495 zeros
         put_t(w, 1);
         w.put(15, 4);  // 18 more: 513
       }, STREAM_BAD_ZERO_RUN},
      {"LongZeroRunPastTheAlphabet", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         w.put(510, 9);
         put_t(w, 11);  // one length of 9
         put_t(w, 2);
         w.put(511, 9);  // 531 zeros from index 1
       }, STREAM_BAD_ZERO_RUN},
      {"CodeLengthCodeOversubscribed", [](BitWriter& w) {
         w.put(10, 16);
         put_length_fields(w, {1, 1, 1}, 5, 0);
       }, STREAM_OVERSUBSCRIBED},
      {"CodeLengthCodeIncomplete", [](BitWriter& w) {
         w.put(10, 16);
         put_length_fields(w, {2, 2, 2}, 5, 0);
       }, STREAM_INCOMPLETE},
      {"CodeLengthCodeOfOneSymbolWithItsLength", [](BitWriter& w) {
         w.put(10, 16);
         put_length_fields(w, {1}, 5);
       }, STREAM_INCOMPLETE},
      {"LitLenCodeOversubscribed", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code_of(w, {1, 1, 1});
       }, STREAM_OVERSUBSCRIBED},
      {"LitLenCodeIncomplete", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code_of(w, {1, 2});
       }, STREAM_INCOMPLETE},
      {"LitLenCodeOfOneSymbolWithItsLength", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code_of(w, {0, 0, 0, 0, 1});
       }, STREAM_INCOMPLETE},
      {"LitLenCodeWithoutSymbols", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         w.put(3, 9);
         for (int i = 0; i < 3; i++) put_t(w, 0);
       }, STREAM_INCOMPLETE},
      {"DistanceCodeOversubscribed", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code(w);
         put_length_fields(w, {2, 2, 2, 2, 2}, 4);
       }, STREAM_OVERSUBSCRIBED},
      {"DistanceCodeIncomplete", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code(w);
         put_length_fields(w, {1, 2, 3}, 4);
       }, STREAM_INCOMPLETE},
      {"DistanceCodeOfOneSymbolWithItsLength", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code(w);
         put_length_fields(w, {1}, 4);
       }, STREAM_INCOMPLETE},
      {"DistanceCodeWithoutSymbols", [](BitWriter& w) {
         w.put(10, 16);
         put_code_length_code(w);
         put_litlen_code(w);
         put_length_fields(w, {0, 0}, 4);
       }, STREAM_INCOMPLETE},
      {"MatchAtTheStart", [](BitWriter& w) { put_block(w, {Op::copy(3, 1)}); }, STREAM_BAD_DISTANCE},
      {"MatchOneByteBeforeTheStart",
       [](BitWriter& w) {
         put_block(w, {Op::lit(1), Op::lit(2), Op::lit(3), Op::copy(5, 3), Op::copy(4, 9)});
       },
       STREAM_BAD_DISTANCE},
      {"MatchOneByteBeforeTheStartInTheLastBytes",  // found by the careful reader
       [](BitWriter& w) { put_block(w, {Op::lit(1), Op::lit(2), Op::copy(4, 3)}); },
       STREAM_BAD_DISTANCE, 100, false},
      {"MatchBeforeTheStartAmidLiterals",  // found where the input is plentiful
       [](BitWriter& w) {
         std::vector<Op> ops(50, Op::lit(7));
         ops.push_back(Op::copy(10, 51));
         ops.insert(ops.end(), 200, Op::lit(9));
         put_block(w, ops);
       },
       STREAM_BAD_DISTANCE, 400},
      {"MatchBeforeTheStartInALaterBlock",
       [](BitWriter& w) {
         put_block(w, {Op::lit(1), Op::lit(2)});
         put_block(w, {Op::copy(8, 8192)});
       },
       STREAM_BAD_DISTANCE},
  };
  return cases;
}

// Decodes every case through memory and file; each fails with its fault,
// delivers zeros and keeps counting the position.
TEST(StreamFaults, EachFaultFailsTheStream) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    c.write(w);
    // Zero bits behind the data would decode as more symbols: fill the rest
    // of the stream with 1 bits, which no fault case above leaves valid.
    Bytes compressed = w.data();
    if (c.padded) compressed.resize(compressed.size() + 64, 0xFF);
    for (int open = 0; open < 2; open++) {
      Bytes out = open == 0 ? decode_memory(compressed, c.n) : decode_file(compressed, c.n);
      EXPECT_TRUE(stream_failed());
      EXPECT_EQ(stream_fault(), c.fault);
      EXPECT_EQ(stream_position(), c.n);
      // Whatever the stream had decoded before the fault, nothing of the
      // chunk in which it was found is delivered.
      EXPECT_EQ(out, Bytes(c.n, 0));
      uint32_t end = c.n + 20000;
      while (stream_position() != end) ASSERT_EQ(stream_get_byte(), 0);
    }
  }
}

// A fault in a later chunk: the chunks before it are delivered whole and
// right, and the stream fails when the bad chunk is decoded.
TEST(StreamFaults, ChunksBeforeTheFaultAreDelivered) {
  BitWriter w;
  std::vector<Op> ops;
  Rng rng(4);
  for (int i = 0; i < 9000; i++) ops.push_back(Op::lit(uint8_t(rng())));
  put_block(w, ops);
  w.put(10, 16);
  put_length_fields(w, {1, 1, 1}, 5, 0);  // over-subscribed
  Bytes expected;
  apply_ops(expected, ops);
  uint32_t n = 20000;
  TempFile f("parvane_lh5_fault.bin");
  write_file(f.path, with_header(w.data(), n));
  HFILE hf = open_for_reading(f.path);
  ASSERT_NE(hf, 0u);
  stream_open_file(hf);
  Bytes out(n);
  stream_read(out.data(), 8192);
  EXPECT_FALSE(stream_failed());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8192, expected.begin()));
  EXPECT_EQ(stream_get_byte(), 0);  // the next chunk holds the bad block
  EXPECT_TRUE(stream_failed());
  EXPECT_EQ(stream_fault(), STREAM_OVERSUBSCRIBED);
  EXPECT_EQ(stream_position(), 8193u);
  DosClose(hf);
}

// Every truncation and every single bit flip of real streams: whatever the
// damage, decoding ends, stays inside its arrays (ASan builds check that)
// and either fails or delivers N bytes.
TEST(StreamFaults, TruncationsAndBitFlipsNeverCrash) {
  // A stream with all the parts: literals, matches near and far, blocks.
  BitWriter w;
  Rng rng(21);
  size_t produced = 0;
  Bytes expected;
  for (int b = 0; b < 3; b++) {
    std::vector<Op> ops;
    for (int i = 0; i < 300; i++) {
      if (produced < 4 || rng() % 2) {
        ops.push_back(Op::lit(uint8_t('a' + rng() % 4)));
        produced++;
      } else {
        uint32_t length = 3 + rng() % 60;
        ops.push_back(Op::copy(length, 1 + rng() % uint32_t(std::min<size_t>(produced, 8192))));
        produced += length;
      }
    }
    put_block(w, ops);
    apply_ops(expected, ops);
  }
  const Bytes good = w.data();
  const uint32_t n = uint32_t(expected.size());
  ASSERT_EQ(decode_memory(good, n), expected);

  size_t failed = 0, runs = 0;
  Bytes out(n);
  auto decode = [&](const Bytes& c, uint32_t t) {
    Bytes block = with_header(c, n);
    block[0] = uint8_t(t);
    block[1] = uint8_t(t >> 8);
    stream_open_memory(block.data(), uint32_t(STREAM_HEADER_SIZE + t));
    stream_read(out.data(), n);
    failed += stream_failed();
    runs++;
  };
  for (uint32_t t = 0; t < good.size(); t++) decode(good, t);
  for (size_t bit = 0; bit < good.size() * 8; bit++) {
    Bytes c = good;
    c[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    decode(c, uint32_t(c.size()));
  }
  // Most damage shows as a fault; the rest decodes to some N bytes.
  EXPECT_GT(failed, runs / 4);
  std::printf("%zu of %zu damaged streams failed\n", failed, runs);
}

// Random bytes of random sizes, read as streams of 1 MB: decoding ends and
// stays inside its arrays, whatever it meets.
TEST(StreamFaults, RandomBytesNeverCrash) {
  Rng rng(77);
  const uint32_t n = 1 << 20;
  Bytes out(n);
  size_t failed = 0;
  const int runs = 300;
  for (int i = 0; i < runs; i++) {
    Bytes c(rng() % 600);
    for (uint8_t& b : c) b = uint8_t(rng());
    if (i % 3 == 0 && c.size() > 4) c[0] = c[1] = 0;  // a block size of 0: 65536 symbols
    Bytes block = with_header(c, n);
    stream_open_memory(block.data(), uint32_t(block.size()));
    stream_read(out.data(), n);
    EXPECT_EQ(stream_position(), n);
    failed += stream_failed();
  }
  EXPECT_GT(failed, size_t(runs) / 2);
}

}  // namespace
