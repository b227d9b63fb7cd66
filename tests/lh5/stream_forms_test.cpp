// DecompressedStream over hand-built -lh5- streams: the rare forms of the
// format (one-symbol codes, the zero run of the code-length code, 16-bit
// codes, blocks of 65536 symbols) and matches at the edges of the window and
// of the chunks, each checked against a model of the output.
#include <gtest/gtest.h>

#include "lh5/stream.h"
#include "stream_test_util.h"

using namespace lh5test;

namespace {

// Decodes through both opens where the stream fits in memory, through the
// file open always; expects no fault and the given bytes.
void expect_decodes(const Bytes& compressed, const Bytes& expected) {
  uint32_t n = uint32_t(expected.size());
  Bytes viaFile = decode_file(compressed, n, {0xAA, 0xBB, 0xCC, 0xDD});
  EXPECT_FALSE(stream_failed()) << "fault " << stream_fault();
  EXPECT_TRUE(viaFile == expected);
  if (compressed.size() <= STREAM_CHUNK_SIZE) {
    Bytes viaMemory = decode_memory(compressed, n);
    EXPECT_FALSE(stream_failed()) << "fault " << stream_fault();
    EXPECT_TRUE(viaMemory == expected);
  }
}

std::vector<Op> literals(size_t count, uint32_t seed) {
  Rng rng(seed);
  std::vector<Op> ops;
  for (size_t i = 0; i < count; i++) ops.push_back(Op::lit(uint8_t(rng())));
  return ops;
}

std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct BlocksCase {
  const char* name;
  std::vector<std::vector<Op>> blocks;
};

// Blocks with complete codes over every symbol, one list of ops per block.
TEST(StreamForms, MatchesAtTheEdgesDecodeAsTheModelSays) {
  const BlocksCase cases[] = {
      {"shortest and longest match (symbols 256 and 509)",
       {literals(5, 1) + std::vector<Op>{Op::copy(3, 5), Op::copy(256, 3), Op::copy(256, 1), Op::copy(3, 1)}}},
      {"distance 0 repeats the byte before", {{Op::lit('x'), Op::copy(200, 1), Op::lit('y'), Op::copy(7, 2)}}},
      {"overlapping copies for every back below 8",
       {literals(8, 2) + std::vector<Op>{Op::copy(20, 2), Op::copy(21, 3), Op::copy(22, 4), Op::copy(23, 5),
                                          Op::copy(24, 6), Op::copy(25, 7), Op::copy(26, 8), Op::copy(27, 9)}}},
      {"distance 8191 reaches 8192 bytes back, into the previous chunk",
       {literals(8192, 3) + std::vector<Op>{Op::copy(256, 8192), Op::copy(3, 8192), Op::lit(1),
                                             Op::copy(100, 8192), Op::copy(256, 8191)}}},
      {"a match across a chunk boundary continues in the next chunk",
       {literals(8190, 4) + std::vector<Op>{Op::copy(10, 5), Op::lit(9)},
        literals(8000, 5) + std::vector<Op>{Op::copy(256, 8192), Op::copy(256, 300), Op::copy(200, 1)}}},
      {"a match ending exactly at a chunk end", {literals(8189, 6) + std::vector<Op>{Op::copy(3, 100), Op::lit(7)}}},
      {"a match of 256 starting at the last byte of a chunk",
       {literals(8191, 7) + std::vector<Op>{Op::copy(256, 4000), Op::copy(5, 256)}}},
      {"many small blocks", {literals(3, 8), {Op::copy(4, 2)}, literals(1, 9), {Op::copy(9, 1), Op::lit(0)}}},
  };
  for (const BlocksCase& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    Bytes expected;
    for (const std::vector<Op>& block : c.blocks) {
      put_block(w, block);
      apply_ops(expected, block);
    }
    expect_decodes(w.data(), expected);
  }
}

// Random literals and matches of every length and distance over several
// blocks and chunks, against the model.
TEST(StreamForms, RandomMatchesAgainstTheModel) {
  Rng rng(11);
  BitWriter w;
  Bytes expected;
  for (int block = 0; block < 6; block++) {
    std::vector<Op> ops;
    size_t produced = expected.size();
    size_t symbols = 2000 + rng() % 9000;
    for (size_t i = 0; i < symbols; i++) {
      if (produced < 3 || rng() % 3 == 0) {
        ops.push_back(Op::lit(uint8_t(rng() % 7)));
        produced++;
        continue;
      }
      uint32_t maxBack = uint32_t(std::min<size_t>(produced, 8192));
      uint32_t back = rng() % 4 == 0 ? uint32_t(1 + rng() % std::min<uint32_t>(maxBack, 9))
                                     : uint32_t(1 + rng() % maxBack);
      uint32_t length = rng() % 5 == 0 ? 256 : uint32_t(3 + rng() % 30);
      ops.push_back(Op::copy(length, back));
      produced += length;
    }
    put_block(w, ops);
    apply_ops(expected, ops);
  }
  ASSERT_GT(expected.size(), 100000u);
  expect_decodes(w.data(), expected);
}

// A stored block size of 0 is a block of 65536 symbols.
TEST(StreamForms, BlockSizeZeroHolds65536Symbols) {
  BitWriter w;
  std::vector<Op> big;
  Rng rng(3);
  for (int i = 0; i < 65536; i++) big.push_back(i % 5 == 4 && i > 10 ? Op::copy(3, 1 + rng() % 10) : Op::lit(uint8_t(rng())));
  put_block(w, big, 0);
  std::vector<Op> tail = {Op::lit('e'), Op::lit('n'), Op::lit('d')};
  put_block(w, tail);
  Bytes expected;
  apply_ops(expected, big);
  apply_ops(expected, tail);
  expect_decodes(w.data(), expected);
}

// The one-symbol form (count 0, then the symbol) of each code: its symbol
// takes no bits; the distance symbol's extra bits are still read.
TEST(StreamForms, OneSymbolFormsOfEveryCode) {
  std::vector<uint8_t> noCode(14, 0);  // writing a one-symbol code's symbols takes no bits
  struct Case {
    const char* name;
    Bytes compressed;
    Bytes expected;
  };
  std::vector<Case> cases;
  {
    // Code-length code: every t is 5, so the literal/length code gives
    // symbols 0-7 three bits each.
    BitWriter w;
    w.put(6, 16);
    w.put(0, 5);
    w.put(5, 5);
    w.put(8, 9);  // eight lengths, all coded with no bits
    w.put(0, 4);
    w.put(0, 4);
    std::vector<Op> ops = {Op::lit(3), Op::lit(1), Op::lit(4), Op::lit(1), Op::lit(5), Op::lit(7)};
    std::vector<uint8_t> ll(8, 3);
    ll.resize(510, 0);
    put_ops(w, ops, ll, noCode);
    Bytes e;
    apply_ops(e, ops);
    cases.push_back({"code-length code", w.data(), e});
  }
  {
    // Literal/length code: after a first block, 1000 'Z's in no bits.
    BitWriter w;
    put_block(w, {Op::lit('Q')});
    w.put(1000, 16);
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 9);
    w.put('Z', 9);
    w.put(0, 4);
    w.put(0, 4);
    Bytes e = {'Q'};
    e.insert(e.end(), 1000, 'Z');
    cases.push_back({"literal/length code, a literal", w.data(), e});
  }
  {
    // Literal/length code of one match symbol (length 7) with a one-symbol
    // distance code of symbol 4: 3 extra bits per match, back 9 to 16.
    BitWriter w;
    std::vector<Op> first = literals(16, 12);
    put_block(w, first);
    std::vector<Op> ops;
    for (uint32_t e = 0; e < 8; e++) ops.push_back(Op::copy(7, 9 + (e * 5) % 8));
    w.put(uint32_t(ops.size()), 16);
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 9);
    w.put(256 + 4, 9);
    w.put(0, 4);
    w.put(4, 4);
    std::vector<uint8_t> none(510, 0);
    put_ops(w, ops, none, noCode);
    Bytes e;
    apply_ops(e, first);
    apply_ops(e, ops);
    cases.push_back({"distance code with extra bits", w.data(), e});
  }
  // A block with full code-length and literal/length codes and a distance
  // code of the one symbol d, behind a block of first.
  auto one_distance = [&](const char* name, const std::vector<Op>& first, uint32_t d, const std::vector<Op>& ops) {
    BitWriter w;
    if (!first.empty()) put_block(w, first);
    w.put(uint32_t(ops.size()), 16);
    put_length_fields(w, full_code_length_lengths(), 5, 0);
    put_litlen_lengths(w, full_litlen_lengths(), full_code_length_lengths());
    w.put(0, 4);
    w.put(d, 4);
    put_ops(w, ops, full_litlen_lengths(), noCode);
    Bytes e;
    apply_ops(e, first);
    apply_ops(e, ops);
    cases.push_back({name, w.data(), e});
  };
  // Symbol 13: twelve extra bits, up to 8192 bytes back.
  one_distance("distance code of symbol 13", literals(8200, 13), 13,
               {Op::copy(100, 8192), Op::copy(50, 4097), Op::copy(256, 6000)});
  one_distance("distance code of symbol 0", {}, 0,
               {Op::lit('r'), Op::copy(30, 1), Op::lit('s'), Op::copy(3, 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_decodes(c.compressed, c.expected);
  }
}

// The 2-bit zero run follows the third length of the code-length code
// whenever its count is 3 or more, and counts toward it; below 3 there is
// none.
TEST(StreamForms, ZeroRunOfTheCodeLengthCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> fields;  // lengths written as fields
    int zeroRun;                  // the 2-bit run behind the third, or -1
    unsigned countAdjust;         // the zeros of the run, counted in n
    bool litLenFromCode;          // the literal/length code is sent through this code
  };
  const Case cases[] = {
      {"count of exactly 3", {1, 2, 2}, 3, 0, false},
      {"count of 2: no zero run", {1, 1}, -1, 0, false},
      {"zero run inside the count", {2, 2, 2, 2}, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    Bytes expected;
    if (c.litLenFromCode) {
      // Lengths 2, 2, 2, 0 (the run), 2: symbols t = 0, 1, 2 and 4, the last
      // a length of 2 for 'a', 'b', 'c' and 258 (a match of 5), sent with
      // runs of zeros between them. The distance code is symbol 2 alone:
      // one extra bit, 3 or 4 bytes back.
      std::vector<Op> ops = {Op::lit('a'), Op::lit('c'), Op::lit('b'), Op::copy(5, 3), Op::copy(5, 4)};
      w.put(uint32_t(ops.size()), 16);
      put_length_fields(w, c.fields, 5, c.zeroRun, c.countAdjust);
      std::vector<uint8_t> cl = {2, 2, 2, 0, 2};
      cl.resize(19, 0);
      std::vector<uint8_t> ll(510, 0);
      ll['a'] = ll['b'] = ll['c'] = ll[258] = 2;
      put_litlen_lengths(w, ll, cl);
      w.put(0, 4);
      w.put(2, 4);
      put_ops(w, ops, ll, std::vector<uint8_t>(14, 0));
      apply_ops(expected, ops);
    } else {
      // The code is sent but not used: the literal/length code comes in
      // its one-symbol form.
      w.put(9, 16);
      put_length_fields(w, c.fields, 5, c.zeroRun, c.countAdjust);
      w.put(0, 9);
      w.put('k', 9);
      w.put(0, 4);
      w.put(0, 4);
      expected.assign(9, 'k');
    }
    expect_decodes(w.data(), expected);
  }
}

// Codes of the longest length, 16 bits, in the code-length and the
// literal/length code, and a 13-bit distance code: the subtables.
TEST(StreamForms, SixteenBitCodes) {
  // Code-length code: lengths 1-12, 13, 15, 15 and four of 16.
  std::vector<uint8_t> cl = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 15, 16, 16, 16, 16};
  // Literal/length code: 17 symbols of lengths 1-15, 16, 16.
  const uint32_t symbols[17] = {256, 'a', 509, 'b', 300, 'c', 'd', 400, 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm'};
  std::vector<uint8_t> ll(510, 0);
  for (int i = 0; i < 17; i++) ll[symbols[i]] = uint8_t(i < 15 ? i + 1 : 16);
  // Distance code: lengths 1-13 and 13.
  std::vector<uint8_t> dl = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13};

  Rng rng(17);
  std::vector<Op> ops;
  size_t produced = 0;
  while (ops.size() < 30000) {
    uint32_t s = symbols[rng() % 17];
    if (s < 256 || produced == 0) {
      uint32_t lit = symbols[1 + 2 * (rng() % 2)];
      ops.push_back(Op::lit(uint8_t(s < 256 ? s : lit)));
      produced++;
      continue;
    }
    uint32_t back = uint32_t(1 + rng() % std::min<size_t>(produced, 8192));
    ops.push_back(Op::copy(s - 253, back));
    produced += s - 253;
  }
  BitWriter w;
  w.put(uint32_t(ops.size()), 16);
  put_length_fields(w, cl, 5, 0);
  put_litlen_lengths(w, ll, cl);
  put_length_fields(w, dl, 4);
  put_ops(w, ops, ll, dl);
  Bytes expected;
  apply_ops(expected, ops);
  expect_decodes(w.data(), expected);
}

// Behind its T compressed bytes the stream reads zero bits and decodes them
// like any others: the trailing zero bytes of a stream may be left out.
TEST(StreamForms, ZeroBitsBehindTheEnd) {
  BitWriter w;
  std::vector<Op> ops = literals(100, 19) + std::vector<Op>(40, Op::lit(0));  // literal 0 is code 00000000
  put_block(w, ops);
  Bytes expected;
  apply_ops(expected, ops);
  Bytes stream = w.data();
  while (!stream.empty() && stream.back() == 0) stream.pop_back();
  ASSERT_LT(stream.size() + 30, w.data().size());
  expect_decodes(stream, expected);
}

}  // namespace
