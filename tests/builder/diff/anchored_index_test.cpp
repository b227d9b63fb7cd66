// The longest-match searches under both diffs: the covers that block hashing
// finds, the search over covers and the windows near the edits, and the
// suffix array's searches made several at a time, which must answer as one
// at a time does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "builder/diff/anchored_index.h"

using builder::AnchoredIndex;
using builder::BlockHash;
using builder::Cover;
using builder::find_covers;
using builder::SuffixIndex;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n, std::mt19937& g) {
  Bytes b(n);
  for (uint8_t& x : b) x = uint8_t(g());
  return b;
}

// Text-like bytes: words from a small vocabulary, so that short matches
// repeat everywhere and long ones are unique.
Bytes words(size_t n, std::mt19937& g) {
  static const char* vocabulary[] = {"return ", "const ", "function", "(a, b)", " => ", "{\n", "}\n", "value",
                                     "this.", "if (", ") ", "null", ";\n", "props", "0x", "1"};
  Bytes b;
  while (b.size() < n) {
    const char* w = vocabulary[g() % 16];
    b.insert(b.end(), w, w + std::strlen(w));
    if (g() % 4 == 0) b.push_back(uint8_t('a' + g() % 26));
  }
  b.resize(n);
  return b;
}

// A new version of a large file: a few edits of a few bytes, a line
// inserted, and a block of 200 bytes from far away in the old file pasted
// in at `pastedAt`.
Bytes edited(const Bytes& old, std::mt19937& g, size_t* pastedAt) {
  Bytes b = old;
  for (int k = 0; k < 20; k++) b[g() % b.size()] ^= 0x20;
  const std::string line = "\n// a line that the new version inserts\n";
  b.insert(b.begin() + long(b.size() / 3), line.begin(), line.end());
  *pastedAt = b.size() / 2;
  b.insert(b.begin() + long(*pastedAt), old.begin() + 100, old.begin() + 300);
  return b;
}

// Machine code in miniature: a 4-byte address every 16 bytes that the new
// version moves, so no exact stretch is as long as two blocks.
Bytes with_addresses(size_t n, uint32_t shift) {
  Bytes b;
  for (uint32_t k = 0; b.size() < n; k++) {
    b.push_back(0xE8);
    const uint32_t address = k * 16 + 0x400000 + shift;
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(address >> (8 * i)));
    for (int i = 0; i < 11; i++) b.push_back(uint8_t("mov rax, rbx"[(k + i) % 12]));
  }
  b.resize(n);
  return b;
}

TEST(AnchoredIndex, CoversAreExactDisjointAndFindWhatMoved) {
  std::mt19937 g(3);
  Bytes old = random_bytes(3 << 20, g);
  size_t pastedAt = 0;
  Bytes nw = edited(old, g, &pastedAt);
  std::vector<Cover> covers = find_covers(old.data(), old.size(), nw.data(), nw.size());
  ASSERT_FALSE(covers.empty());
  uint64_t newEnd = 0, covered = 0;
  for (const Cover& c : covers) {
    EXPECT_GE(c.newPos, newEnd) << "covers overlap or go back";
    EXPECT_GE(c.length, BlockHash::BLOCK);
    ASSERT_LE(c.oldPos + c.length, old.size());
    ASSERT_LE(c.newPos + c.length, nw.size());
    EXPECT_EQ(std::memcmp(old.data() + c.oldPos, nw.data() + c.newPos, c.length), 0) << "at " << c.newPos;
    newEnd = c.newPos + c.length;
    covered += c.length;
  }
  EXPECT_GT(covered, nw.size() - 200) << "all but the edited bytes are covered";
  bool pasted = false;
  for (const Cover& c : covers)
    pasted |= c.newPos <= pastedAt && c.newPos + c.length >= pastedAt + 200 && c.oldPos <= 100;
  EXPECT_TRUE(pasted) << "the block from far away is found";

  // Files shorter than a block, and old bytes that hold no block of the new.
  EXPECT_TRUE(find_covers(old.data(), 10, nw.data(), nw.size()).empty());
  Bytes other = random_bytes(1 << 16, g);
  EXPECT_TRUE(find_covers(other.data(), other.size(), nw.data(), 1 << 16).empty());
}

// Every answer is a real match of the length it gives, and along the
// stretches a file keeps, as long as the whole suffix array's; the covers
// are used only where they pay.
TEST(AnchoredIndex, AnswersAreRealMatchesAndTheCoversServeOnlyWhereTheyPay) {
  std::mt19937 g(5);
  size_t pastedAt = 0;
  // Both large enough for covers.
  const size_t large = AnchoredIndex<int32_t>::ANCHOR_MIN_OLD + (1 << 18);
  Bytes text = words(large, g), code = with_addresses(large, 0);
  struct Case {
    const char* what;
    Bytes old, nw;
    bool anchored;
  } cases[] = {
      {"a large text with a few edits", text, edited(text, g, &pastedAt), true},
      {"machine code whose addresses moved", code, with_addresses(large, 0x1240), false},
      {"a small file", Bytes(text.begin(), text.begin() + 4096), Bytes(text.begin() + 10, text.begin() + 4000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnchoredIndex<int32_t> index(c.old.data(), c.old.size(), c.nw.data(), c.nw.size());
    ASSERT_TRUE(index.build());
    EXPECT_EQ(index.anchored(), c.anchored);
    SuffixIndex<int32_t> whole(c.old.data(), c.old.size());
    ASSERT_TRUE(builder::suffix_sort(c.old.data(), c.old.size(), &whole));
    for (uint64_t q = 0; q < c.nw.size(); q += 1 + g() % 4000) {
      uint64_t pos = 0, wholePos = 0;
      const uint64_t len = index.longest(c.nw.data() + q, c.nw.size() - q, q, &pos);
      const uint64_t wholeLen = whole.longest(c.nw.data() + q, c.nw.size() - q, q, &wholePos);
      ASSERT_LE(pos + len, c.old.size());
      ASSERT_EQ(builder::match_length(c.old.data() + pos, c.old.size() - pos, c.nw.data() + q, c.nw.size() - q), len)
          << "at " << q;
      if (wholeLen >= 2 * BlockHash::BLOCK) {
        EXPECT_EQ(len, wholeLen) << "at " << q;
      }
    }
  }
}

TEST(SuffixIndex, SearchesMadeTogetherAnswerAsOneAtATime) {
  std::mt19937 g(9);
  Bytes random = random_bytes(300000, g), few = random_bytes(200000, g);
  for (uint8_t& x : few) x = uint8_t('a' + x % 3);
  struct Case {
    const char* what;
    Bytes old, nw;
  } cases[] = {
      {"random bytes", random, random_bytes(5000, g)},
      {"few distinct bytes, matches everywhere", few, Bytes(few.begin() + 777, few.begin() + 9000)},
      {"text", words(300000, g), words(20000, g)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SuffixIndex<int32_t> index(c.old.data(), c.old.size());
    ASSERT_TRUE(builder::suffix_sort(c.old.data(), c.old.size(), &index));
    constexpr size_t MANY = SuffixIndex<int32_t>::MANY;
    for (uint64_t q = 0; q < c.nw.size(); q += 1 + g() % 97) {
      const size_t count = std::min<size_t>(1 + g() % MANY, c.nw.size() - q);
      uint64_t expect[MANY], lens[MANY], poss[MANY];
      for (size_t k = 0; k < count; k++) expect[k] = g() % c.old.size();
      index.longest_many(c.nw.data() + q, c.nw.size() - q, count, expect, lens, poss);
      for (size_t k = 0; k < count; k++) {
        uint64_t pos = 0;
        const uint64_t len = index.longest(c.nw.data() + q + k, c.nw.size() - q - k, expect[k], &pos);
        ASSERT_EQ(lens[k], len) << "at " << q + k;
        if (len > 0) {
          ASSERT_EQ(poss[k], pos) << "at " << q + k;
        }
      }
    }
  }
}

}  // namespace
