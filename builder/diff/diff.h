// The diff: the patch command stream that turns an old file into a new one.
//
// A patch is a forward-only edit script: the engine reads the old file once,
// front to back, and writes the new one front to back, so a patch is a chain
// of copied stretches whose old positions only increase, with the gaps
// between them written as PATCH_REPLACE (a change of equal length),
// PATCH_SKIP (old bytes left out), PATCH_INSERT (new bytes), or PATCH_SKIP
// then PATCH_INSERT. The builder indexes the old file with a suffix array,
// collects candidate matches along the new file, and picks the chain that
// costs the fewest patch bytes (see diff.cpp for the cost model).
//
// Memory for one pair: the two files, the suffix array (4 bytes per old byte,
// 8 for an old file of 2 GiB or more; in a large file that mostly stays, of
// the old bytes near the edits only, see anchored_index.h) and 88 bytes per
// candidate match:
// 5 * old + new bytes plus the candidates. There is at most one candidate
// per new byte (so 5 * old + 89 * new bytes at worst), in practice one per
// 30 new bytes of a native binary and far fewer for text (a 9.6 MB
// executable: 85 MB in all). Nothing else of the tree is held while a pair
// is diffed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "package/patch.h"

namespace builder {

// What a patch does, counted in bytes: the patch walker's counting sink.
using ::PatchStats;

// Told how far the diff of one pair has come: first that the old file is
// being indexed (indexing true, 0 bytes; the suffix sort, the longest step
// for a large file, cannot report from within), then the bytes of the new
// file matched so far, after each MiB of them and at the end.
using DiffProgress = std::function<void(bool indexing, uint64_t newBytesDone)>;

// The patch command stream from oldData to newData, its terminator included.
// It consumes the whole old file (the habit of packages) and produces exactly
// newData.
std::vector<uint8_t> make_patch(const uint8_t* oldData, size_t oldSize, const uint8_t* newData,
                                size_t newSize, PatchStats* stats = nullptr,
                                const DiffProgress& progress = {});

// The copied stretches that make_patch chooses, in order: new and old
// positions strictly increasing and never overlapping.
struct Match {
  uint64_t newPos;
  uint64_t oldPos;
  uint64_t length;
};
std::vector<Match> choose_matches(const uint8_t* oldData, size_t oldSize, const uint8_t* newData,
                                  size_t newSize, const DiffProgress& progress = {});

// Writes the patch command stream for a chain of matches (as choose_matches
// returns them).
std::vector<uint8_t> encode_patch(const std::vector<Match>& matches, const uint8_t* newData,
                                  size_t oldSize, size_t newSize, PatchStats* stats);

// Reads a patch command stream and counts what it does. False when it ends
// without its terminator; *end is the offset behind the terminator.
bool patch_stats(const uint8_t* patch, size_t size, PatchStats* stats, size_t* end);

}  // namespace builder
