// The encoder's code lengths: at most 16 bits, complete, and of least total
// size, also where a plain Huffman code would be deeper than 16 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "lh5/encoder.h"

namespace {

using Freqs = std::vector<uint32_t>;

uint64_t total_size(const Freqs& f, const std::vector<uint8_t>& lengths) {
  uint64_t bits = 0;
  for (size_t i = 0; i < f.size(); i++) bits += uint64_t(f[i]) * lengths[i];
  return bits;
}

// Size of a plain Huffman code: the sum of the weights of its inner nodes.
// depth: the depth of the deepest leaf.
uint64_t huffman_size(const Freqs& f, int* depth) {
  using Node = std::pair<uint64_t, int>;  // weight, height
  std::priority_queue<Node, std::vector<Node>, std::greater<Node>> q;
  for (uint32_t w : f)
    if (w) q.push({w, 0});
  uint64_t size = 0;
  *depth = 0;
  while (q.size() > 1) {
    Node a = q.top();
    q.pop();
    Node b = q.top();
    q.pop();
    size += a.first + b.first;
    q.push({a.first + b.first, std::max(a.second, b.second) + 1});
  }
  if (!q.empty()) *depth = q.top().second;
  return size;
}

// Least size of a code of at most 16 bits, by the coin collector's view of
// package-merge with explicit item lists: each item is a weight and the
// number of times it holds each symbol.
uint64_t limited_size(const Freqs& f) {
  struct Item {
    uint64_t weight;
    std::vector<int> uses;
  };
  std::vector<int> used;
  for (size_t i = 0; i < f.size(); i++)
    if (f[i]) used.push_back(int(i));
  size_t n = used.size();
  if (n < 2) return 0;
  std::vector<Item> leaves;
  for (size_t k = 0; k < n; k++) {
    Item it{f[used[k]], std::vector<int>(n, 0)};
    it.uses[k] = 1;
    leaves.push_back(it);
  }
  auto by_weight = [](const Item& a, const Item& b) { return a.weight < b.weight; };
  std::sort(leaves.begin(), leaves.end(), by_weight);
  std::vector<Item> list = leaves;
  for (int level = 1; level < 16; level++) {
    std::vector<Item> next = leaves;
    for (size_t k = 0; k + 1 < list.size(); k += 2) {
      Item p{list[k].weight + list[k + 1].weight, std::vector<int>(n, 0)};
      for (size_t s = 0; s < n; s++) p.uses[s] = list[k].uses[s] + list[k + 1].uses[s];
      next.push_back(p);
    }
    std::stable_sort(next.begin(), next.end(), by_weight);
    list = next;
  }
  uint64_t size = 0;
  for (size_t k = 0; k < 2 * n - 2; k++)
    for (size_t s = 0; s < n; s++) size += uint64_t(list[k].uses[s]) * f[used[s]];
  return size;
}

struct Case {
  std::string name;
  Freqs freq;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"none", Freqs(510, 0)});
  Freqs one(510, 0);
  one[300] = 7;
  c.push_back({"one", one});
  Freqs two(14, 0);
  two[0] = 1;
  two[13] = 1000;
  c.push_back({"two", two});
  c.push_back({"flat", Freqs(510, 3)});
  // Fibonacci weights: a plain Huffman code is a chain as deep as the
  // alphabet.
  Freqs fib(30);
  fib[0] = fib[1] = 1;
  for (size_t i = 2; i < fib.size(); i++) fib[i] = fib[i - 1] + fib[i - 2];
  c.push_back({"fibonacci_30", fib});
  // The same spread over the literal/length alphabet with gaps, as a block
  // of very skewed statistics looks.
  Freqs sparse(510, 0);
  for (size_t i = 0; i < 25; i++) sparse[i * 20 + 3] = fib[i];
  c.push_back({"fibonacci_sparse", sparse});
  Freqs powers(19);
  for (size_t i = 0; i < powers.size(); i++) powers[i] = 1u << i;
  c.push_back({"powers_of_two_19", powers});
  Freqs heavy(510, 1);
  heavy[256] = 1000000;
  c.push_back({"one_heavy", heavy});
  std::mt19937 rng(5);
  Freqs random(510);
  for (uint32_t& f : random) f = rng() % 4 == 0 ? 0 : uint32_t(rng() % 5000);
  c.push_back({"random", random});
  return c;
}

TEST(EncoderCodes, LengthsAreCompleteLimitedAndLeast) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> lengths(c.freq.size(), 99);
    int used = lh5_code_lengths(c.freq.data(), int(c.freq.size()), lengths.data());
    EXPECT_EQ(used, int(std::count_if(c.freq.begin(), c.freq.end(), [](uint32_t f) { return f != 0; })));
    uint64_t space = 0;
    for (size_t i = 0; i < c.freq.size(); i++) {
      EXPECT_LE(lengths[i], 16);
      if (c.freq[i] == 0 || used < 2) {
        EXPECT_EQ(lengths[i], 0) << i;
      } else {
        EXPECT_GE(lengths[i], 1) << i;
        space += uint64_t(1) << (16 - lengths[i]);
      }
      // A more frequent symbol never has a longer code.
      for (size_t j = 0; j < c.freq.size(); j++) {
        if (c.freq[i] > c.freq[j] && c.freq[j] != 0 && used >= 2) {
          EXPECT_LE(lengths[i], lengths[j]);
        }
      }
    }
    if (used >= 2) {
      EXPECT_EQ(space, uint64_t(1) << 16);  // Kraft sum exactly 1
    }
    int depth = 0;
    uint64_t plain = huffman_size(c.freq, &depth);
    uint64_t size = total_size(c.freq, lengths);
    if (depth <= 16) {
      EXPECT_EQ(size, plain);
    } else {
      EXPECT_GT(size, plain);
    }
    EXPECT_EQ(size, limited_size(c.freq));
  }
}

}  // namespace
