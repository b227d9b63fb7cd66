// The suffix array of an old file (libdivsufsort) and its search for the
// longest match of a new stretch, which both diffs use.
#pragma once

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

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

  // The longest match of key (keyLen bytes) in the old file: its length,
  // and in *pos its old position, the one nearest expect among equals.
  uint64_t longest(const uint8_t* key, uint64_t keyLen, uint64_t expect, uint64_t* pos) const {
    if (n == 0) return 0;
    // Binary search for key among the sorted suffixes; the common prefix of
    // the bounds with the key need not be compared again.
    uint64_t lo = 0, hi = n;  // suffixes below lo sort before key, from hi on after
    uint64_t lcpLo = 0, lcpHi = 0;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      uint64_t s = uint64_t(sa[mid]);
      uint64_t skip = std::min(lcpLo, lcpHi);
      uint64_t l = skip + match_length(old + s + skip, n - s - skip, key + skip, keyLen - skip);
      // A suffix that the whole key begins counts as sorting after it, so
      // the search ends at the first of them: in a repetitive file they are
      // many, and the first in sorted order are the shortest, the nearest
      // the end of the old file rather than anywhere.
      bool suffixBefore = l < keyLen && (s + l == n || old[s + l] < key[l]);
      if (suffixBefore) {
        lo = mid + 1;
        lcpLo = l;
      } else {
        hi = mid;
        lcpHi = l;
      }
    }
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
      for (size_t step = 0; step < TIE_SCAN; step++) {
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

 private:
  const uint8_t* old;
  uint64_t n;
  std::unique_ptr<Index[]> sa;
};


// Sorts the suffixes of old into index; false when libdivsufsort fails.
inline bool suffix_sort(const uint8_t* old, uint64_t n, SuffixIndex<saidx_t>* index) {
  return n == 0 || divsufsort(old, index->data(), saidx_t(n)) == 0;
}
inline bool suffix_sort(const uint8_t* old, uint64_t n, SuffixIndex<saidx64_t>* index) {
  return n == 0 || divsufsort64(old, index->data(), saidx64_t(n)) == 0;
}

}  // namespace builder
