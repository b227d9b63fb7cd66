// The longest-match search of both diffs, made cheap for files that mostly
// stay as they were.
//
// Sorting the suffixes of the whole old file is most of a diff's time, and
// its array (4 bytes per old byte) most of its memory, yet when a new
// version keeps most of the old one in long exact stretches (text, bundles,
// data) nearly every search lands in one of them. So the stretches are found
// first, by hashing: every BLOCK bytes of the old file at aligned positions
// go into a table, a rolling hash of BLOCK bytes runs along the new file,
// and each verified block is extended both ways as far as the bytes agree
// (a cover). An exact match of 2 * BLOCK - 1 bytes or more always contains
// an aligned block, so none that long is missed, from wherever in the old
// file it comes.
//
// What the covers leave (the edits) is searched in a suffix array over the
// old bytes near each gap only: around where the cover before it ends and
// where the cover after it begins, WINDOW_MARGIN bytes on either side of as
// many bytes as the gap holds. When those windows together would exceed
// 1 / WINDOW_SHARE of the old file (a native binary whose addresses moved
// has exact stretches too short for covers), or the old file is smaller
// than ANCHOR_MIN_OLD, the whole old file is indexed as before, and the
// search is the plain suffix array's.
//
// A search at a new position inside a cover answers with the cover's match
// (re-extended in the old file), or the windows' match when that is longer;
// a search in a gap with the windows' match, its length measured in the old
// file itself, so a match never stops at the end of a window. The answers
// depend only on the two files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "builder/diff/suffix_index.h"

namespace builder {

struct Cover {
  uint64_t newPos, oldPos, length;
};

// A rolling hash of BLOCK bytes (polynomial, mod 2^64), mixed once so its
// high bits depend on every input bit.
class BlockHash {
 public:
  static constexpr unsigned BLOCK = 32;
  BlockHash() {
    for (unsigned k = 1; k < BLOCK; k++) top *= BASE;
  }
  uint64_t start(const uint8_t* p) {
    h = 0;
    for (unsigned k = 0; k < BLOCK; k++) h = h * BASE + p[k];
    return h * MIX;
  }
  // The hash of the block one byte on: out leaves it, in enters.
  uint64_t roll(uint8_t out, uint8_t in) {
    h = (h - out * top) * BASE + in;
    return h * MIX;
  }

 private:
  static constexpr uint64_t BASE = 0x100000001B3ull;
  static constexpr uint64_t MIX = 0x9E3779B97F4A7C15ull;
  uint64_t top = 1;  // BASE^(BLOCK-1)
  uint64_t h = 0;
};

// The covers of new by old: disjoint in the new file, in its order, each at
// least BLOCK bytes. Memory: 8 bytes per slot, two slots per old block (a
// quarter of the old file's size).
inline std::vector<Cover> find_covers(const uint8_t* old, uint64_t n, const uint8_t* nw, uint64_t m) {
  constexpr unsigned B = BlockHash::BLOCK;
  std::vector<Cover> covers;
  if (n < B || m < B || n / B >= UINT32_MAX) return covers;
  const uint64_t blocks = n / B;
  uint64_t size = 1;
  while (size < blocks * 2) size <<= 1;
  const uint64_t mask = size - 1;
  // A slot: the hash's high 32 bits and the block's number + 1 (0: empty).
  // A block whose bytes an earlier block has already is left out, so runs
  // of one byte (padding) take one slot.
  struct Slot {
    uint32_t tag, block;
  };
  std::vector<Slot> table(size, Slot{0, 0});
  BlockHash hash;
  for (uint64_t k = 0; k < blocks; k++) {
    const uint64_t key = hash.start(old + k * B);
    const uint32_t tag = uint32_t(key >> 32);
    uint64_t at = key & mask;
    bool seen = false;
    for (; table[at].block != 0; at = (at + 1) & mask)
      if (table[at].tag == tag && std::memcmp(old + (table[at].block - 1) * B, old + k * B, B) == 0) {
        seen = true;
        break;
      }
    if (!seen) table[at] = {tag, uint32_t(k + 1)};
  }
  int64_t diagonal = 0;  // old - new position of the last cover: tried first
  uint64_t coveredTo = 0;
  uint64_t i = 0;
  uint64_t key = hash.start(nw);
  for (;;) {
    uint64_t found = UINT64_MAX;
    const int64_t onDiagonal = int64_t(i) + diagonal;
    if (onDiagonal >= 0 && uint64_t(onDiagonal) + B <= n && std::memcmp(old + onDiagonal, nw + i, B) == 0) {
      found = uint64_t(onDiagonal);
    } else {
      const uint32_t tag = uint32_t(key >> 32);
      for (uint64_t at = key & mask; table[at].block != 0; at = (at + 1) & mask)
        if (table[at].tag == tag && std::memcmp(old + (table[at].block - 1) * B, nw + i, B) == 0) {
          found = (table[at].block - 1) * B;
          break;
        }
    }
    if (found != UINT64_MAX) {
      uint64_t back = 0;
      while (back < found && back < i - coveredTo && old[found - back - 1] == nw[i - back - 1]) back++;
      const uint64_t ahead = B + match_length(old + found + B, n - found - B, nw + i + B, m - i - B);
      covers.push_back({i - back, found - back, back + ahead});
      diagonal = int64_t(found) - int64_t(i);
      i += ahead;
      coveredTo = i;
      if (i + B > m) break;
      key = hash.start(nw + i);
      continue;
    }
    if (i + B >= m) break;
    key = hash.roll(nw[i], nw[i + B]);
    i++;
  }
  return covers;
}

// The longest-match search over covers and the windows between them (see
// the top of this file). Index: the suffix array's integer type.
template <class Index>
class AnchoredIndex {
 public:
  // Extra old bytes on either side of a gap's windows.
  static constexpr uint64_t WINDOW_MARGIN = 16384;
  // The covers are used when their windows hold at most this share of the
  // old file.
  static constexpr uint64_t WINDOW_SHARE = 2;
  // Old files below this are indexed whole: their sort is quick, and it
  // finds the short matches from afar that the windows leave out.
  static constexpr uint64_t ANCHOR_MIN_OLD = 4 << 20;

  // With mayAnchor false the whole old file is indexed.
  AnchoredIndex(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData, uint64_t newSize,
                bool mayAnchor = true)
      : old(oldData), n(oldSize), nw(newData), m(newSize), tryCovers(mayAnchor) {}

  // Finds the covers and the windows, and sorts the suffixes of what is to
  // be searched: the windows, or the whole old file when they are too
  // large. False when libdivsufsort fails.
  bool build() {
    if (tryCovers && n >= ANCHOR_MIN_OLD) covers = find_covers(old, n, nw, m);
    windows = gap_windows();
    uint64_t total = 0;
    for (const Window& w : windows) total += w.length;
    if (covers.empty() || total * WINDOW_SHARE > n) {
      covers.clear();
      windows = {{0, 0, n}};
      whole = std::make_unique<SuffixIndex<Index>>(old, n);
      return suffix_sort(old, n, whole.get());
    }
    text.reserve(total);
    for (const Window& w : windows) text.insert(text.end(), old + w.oldPos, old + w.oldPos + w.length);
    part = std::make_unique<SuffixIndex<Index>>(text.data(), text.size());
    return suffix_sort(text.data(), text.size(), part.get());
  }

  // Whether the covers are in use (else the whole file is indexed).
  bool anchored() const { return whole == nullptr; }

  // As SuffixIndex::longest; key must point into the new file.
  uint64_t longest(const uint8_t* key, uint64_t keyLen, uint64_t expect, uint64_t* pos) const {
    if (whole) return whole->longest(key, keyLen, expect, pos);
    uint64_t best = 0;
    const uint64_t q = uint64_t(key - nw);
    auto c = std::upper_bound(covers.begin(), covers.end(), q,
                              [](uint64_t v, const Cover& x) { return v < x.newPos; });
    if (c != covers.begin() && q < (c - 1)->newPos + (c - 1)->length) {
      const uint64_t o = (c - 1)->oldPos + (q - (c - 1)->newPos);
      best = match_length(old + o, n - o, key, keyLen);
      *pos = o;
    }
    if (part && !text.empty()) {
      uint64_t at = 0;
      const uint64_t l = part->longest(key, keyLen, to_text(expect), &at);
      if (l > 0) {
        const uint64_t o = to_old(at);
        const uint64_t full = match_length(old + o, n - o, key, keyLen);
        if (full > best) {
          best = full;
          *pos = o;
        }
      }
    }
    return best;
  }

  // longest() for count keys one byte apart, as SuffixIndex::longest_many.
  void longest_many(const uint8_t* key, uint64_t keyLen, size_t count, const uint64_t* expect, uint64_t* lens,
                    uint64_t* poss) const {
    if (whole) return whole->longest_many(key, keyLen, count, expect, lens, poss);
    for (size_t k = 0; k < count; k++) lens[k] = longest(key + k, keyLen - k, expect[k], &poss[k]);
  }

 private:
  struct Window {
    uint64_t textPos, oldPos, length;
  };

  // The old ranges near each gap between covers, sorted and merged.
  std::vector<Window> gap_windows() const {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // old [from, to)
    auto add = [&](uint64_t from, uint64_t to) {
      from = from > WINDOW_MARGIN ? from - WINDOW_MARGIN : 0;
      to = std::min(n, to + WINDOW_MARGIN);
      if (from < to) ranges.push_back({from, to});
    };
    uint64_t newEnd = 0, oldEnd = 0;
    for (size_t k = 0; k <= covers.size(); k++) {
      const uint64_t newStart = k < covers.size() ? covers[k].newPos : m;
      const uint64_t oldStart = k < covers.size() ? covers[k].oldPos : n;
      const uint64_t gap = newStart - newEnd;
      if (gap > 0) {
        add(oldEnd, std::min(n, oldEnd + gap));
        add(oldStart > gap ? oldStart - gap : 0, oldStart);
        // An edit in place: the old bytes between the two covers.
        if (oldStart >= oldEnd && oldStart - oldEnd <= 4 * (gap + WINDOW_MARGIN)) add(oldEnd, oldStart);
      }
      if (k < covers.size()) {
        newEnd = covers[k].newPos + covers[k].length;
        oldEnd = covers[k].oldPos + covers[k].length;
      }
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<Window> out;
    uint64_t textPos = 0;
    for (const auto& [from, to] : ranges) {
      if (!out.empty() && from <= out.back().oldPos + out.back().length) {
        Window& w = out.back();
        const uint64_t end = std::max(w.oldPos + w.length, to);
        textPos += end - (w.oldPos + w.length);
        w.length = end - w.oldPos;
        continue;
      }
      out.push_back({textPos, from, to - from});
      textPos += to - from;
    }
    return out;
  }

  // An old position in the windows' text: inside a window, or the nearest
  // end of one.
  uint64_t to_text(uint64_t oldPos) const {
    auto w = std::upper_bound(windows.begin(), windows.end(), oldPos,
                              [](uint64_t v, const Window& x) { return v < x.oldPos; });
    if (w == windows.begin()) return 0;
    --w;
    return w->textPos + std::min(oldPos - w->oldPos, w->length - 1);
  }

  uint64_t to_old(uint64_t textPos) const {
    auto w = std::upper_bound(windows.begin(), windows.end(), textPos,
                              [](uint64_t v, const Window& x) { return v < x.textPos; });
    --w;
    return w->oldPos + (textPos - w->textPos);
  }

  const uint8_t* old;
  uint64_t n;
  const uint8_t* nw;
  uint64_t m;
  bool tryCovers;
  std::vector<Cover> covers;
  std::vector<Window> windows;  // by old position, disjoint
  std::vector<uint8_t> text;    // the windows' bytes end to end
  std::unique_ptr<SuffixIndex<Index>> part, whole;
};

}  // namespace builder
