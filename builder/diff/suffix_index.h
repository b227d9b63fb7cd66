// The suffix array of an old file (libdivsufsort) and its search for the
// longest match of a new stretch, which both diffs use.
#pragma once

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace builder {

// Among suffixes that share the longest match, how many to look at for the
// one nearest the expected old position.
constexpr size_t TIE_SCAN = 16;

// The number of equal bytes at the start of a and b.
inline uint64_t match_length(const uint8_t* a, uint64_t aLen, const uint8_t* b, uint64_t bLen) {
  uint64_t n = std::min(aLen, bLen), k = 0;
  while (k + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) return k + uint64_t(__builtin_ctzll(x ^ y) >> 3);
    k += 8;
  }
  while (k < n && a[k] == b[k]) k++;
  return k;
}

// The suffix array of the old file and its longest-match search; Index is
// saidx_t below 2 GiB, saidx64_t above.
template <class Index>
class SuffixIndex {
 public:
  SuffixIndex(const uint8_t* oldData, uint64_t oldSize)
      : old(oldData), n(oldSize), sa(new Index[oldSize ? oldSize : 1]) {}
  Index* data() { return sa.get(); }

  // Where the suffixes of each first two bytes begin in the array, counted
  // from the old file: a search starts in its key's range, which holds the
  // place the whole array's search would find (all suffixes before the
  // range sort before the key, all after it after), and so skips the first
  // steps. The last suffix, one byte x, sorts first among those beginning
  // with x.
  void find_ranges() {
    ranges.assign(PAIRS + 1, 0);
    for (uint64_t s = 0; s + 1 < n; s++) ranges[(old[s] << 8 | old[s + 1]) + 1]++;
    if (n > 0) ranges[(old[n - 1] << 8) + 1]++;
    for (size_t k = 1; k <= PAIRS; k++) ranges[k] += ranges[k - 1];
  }

  // The longest match of key (keyLen bytes) in the old file: its length,
  // and in *pos its old position, the one nearest expect among equals.
  uint64_t longest(const uint8_t* key, uint64_t keyLen, uint64_t expect, uint64_t* pos) const {
    if (n == 0) return 0;
    Search q = start(key, keyLen);
    while (q.lo < q.hi) step(q, key, keyLen);
    return finish(q.lo, key, keyLen, expect, pos);
  }

  // The most keys that longest_many searches at once.
  static constexpr size_t MANY = 16;

  // longest() for count keys one byte apart, key + k (keyLen - k bytes) for
  // k < count, with expect[k], count at most MANY and at most keyLen: the
  // same answers, found with the binary searches in step, so that the reads
  // of the array and of the old file, which miss the cache in a large file,
  // overlap one another instead of waiting in turn.
  void longest_many(const uint8_t* key, uint64_t keyLen, size_t count, const uint64_t* expect, uint64_t* lens,
                    uint64_t* poss) const {
    if (n == 0) {
      for (size_t k = 0; k < count; k++) lens[k] = 0;
      return;
    }
    Search q[MANY];
    for (size_t k = 0; k < count; k++) q[k] = start(key + k, keyLen - k);
    for (bool busy = true; busy;) {
      busy = false;
      for (size_t k = 0; k < count; k++)
        if (q[k].lo < q[k].hi) __builtin_prefetch(&sa[q[k].lo + (q[k].hi - q[k].lo) / 2]);
      for (size_t k = 0; k < count; k++)
        if (q[k].lo < q[k].hi)
          __builtin_prefetch(old + uint64_t(sa[q[k].lo + (q[k].hi - q[k].lo) / 2]) + std::min(q[k].lcpLo, q[k].lcpHi));
      for (size_t k = 0; k < count; k++)
        if (q[k].lo < q[k].hi) {
          step(q[k], key + k, keyLen - k);
          busy = true;
        }
    }
    // The suffixes beside each place found, which finish compares.
    for (size_t k = 0; k < count; k++) {
      if (q[k].lo < n) __builtin_prefetch(old + uint64_t(sa[q[k].lo]));
      if (q[k].lo > 0) __builtin_prefetch(old + uint64_t(sa[q[k].lo - 1]));
    }
    for (size_t k = 0; k < count; k++) lens[k] = finish(q[k].lo, key + k, keyLen - k, expect[k], &poss[k]);
  }

 private:
  // A binary search for a key among the sorted suffixes: suffixes below lo
  // sort before the key, from hi on after it; the common prefix of the
  // bounds with the key need not be compared again.
  struct Search {
    uint64_t lo, hi, lcpLo, lcpHi;
  };

  Search start(const uint8_t* key, uint64_t keyLen) const {
    Search q{0, n, 0, 0};
    if (keyLen >= 2 && !ranges.empty()) {
      const size_t pair = size_t(key[0]) << 8 | key[1];
      q.lo = uint64_t(ranges[pair]);
      q.hi = uint64_t(ranges[pair + 1]);
    }
    return q;
  }

  void step(Search& q, const uint8_t* key, uint64_t keyLen) const {
    uint64_t mid = q.lo + (q.hi - q.lo) / 2;
    uint64_t s = uint64_t(sa[mid]);
    uint64_t skip = std::min(q.lcpLo, q.lcpHi);
    uint64_t l = skip + match_length(old + s + skip, n - s - skip, key + skip, keyLen - skip);
    // A suffix that the whole key begins counts as sorting after it, so
    // the search ends at the first of them: in a repetitive file they are
    // many, and the first in sorted order are the shortest, the nearest
    // the end of the old file rather than anywhere.
    bool suffixBefore = l < keyLen && (s + l == n || old[s + l] < key[l]);
    if (suffixBefore) {
      q.lo = mid + 1;
      q.lcpLo = l;
    } else {
      q.hi = mid;
      q.lcpHi = l;
    }
  }

  // The longest match beside the place lo that the search found.
  uint64_t finish(uint64_t lo, const uint8_t* key, uint64_t keyLen, uint64_t expect, uint64_t* pos) const {
    // The longest match is next to the place found.
    uint64_t best = 0, bestAt = 0;
    auto consider = [&](uint64_t k) {
      uint64_t s = uint64_t(sa[k]);
      uint64_t l = match_length(old + s, n - s, key, keyLen);
      if (l > best) {
        best = l;
        bestAt = k;
      }
    };
    if (lo < n) consider(lo);
    if (lo > 0) consider(lo - 1);
    if (best == 0) return 0;
    // Of the neighbours with the same match length, the nearest to expect.
    uint64_t chosen = uint64_t(sa[bestAt]);
    auto distance = [&](uint64_t p) { return p > expect ? p - expect : expect - p; };
    for (int dir = -1; dir <= 1; dir += 2) {
      uint64_t k = bestAt;
      for (size_t tried = 0; tried < TIE_SCAN; tried++) {
        if ((dir < 0 && k == 0) || (dir > 0 && k + 1 >= n)) break;
        k = dir < 0 ? k - 1 : k + 1;
        uint64_t s = uint64_t(sa[k]);
        if (match_length(old + s, n - s, key, std::min(keyLen, best)) < best) break;
        if (distance(s) < distance(chosen)) chosen = s;
      }
    }
    *pos = chosen;
    return best;
  }

  static constexpr size_t PAIRS = 1 << 16;
  const uint8_t* old;
  uint64_t n;
  std::unique_ptr<Index[]> sa;
  std::vector<Index> ranges;  // PAIRS + 1 bounds once find_ranges has run
};


// Sorts the suffixes of old into index; false when libdivsufsort fails.
inline bool suffix_sort(const uint8_t* old, uint64_t n, SuffixIndex<saidx_t>* index) {
  if (n != 0 && divsufsort(old, index->data(), saidx_t(n)) != 0) return false;
  index->find_ranges();
  return true;
}
inline bool suffix_sort(const uint8_t* old, uint64_t n, SuffixIndex<saidx64_t>* index) {
  if (n != 0 && divsufsort64(old, index->data(), saidx64_t(n)) != 0) return false;
  index->find_ranges();
  return true;
}

}  // namespace builder
