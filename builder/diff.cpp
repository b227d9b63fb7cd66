// The diff: choosing the chain of copied stretches and writing it as a patch
// command stream.
#include "builder/diff.h"

#include "package/patch.h"

namespace builder {

// Returns at most two matches, in ascending order in both files; whatever lies between them is
// never searched. Old "abcXdef" and new "abcYYdef" give {0, 0, 3} and {5, 4, 3}.
std::vector<Match> choose_matches(const uint8_t* oldData, size_t oldSize, const uint8_t* newData,
                                  size_t newSize) {
  // The common prefix and suffix.
  size_t prefix = 0;
  while (prefix < oldSize && prefix < newSize && oldData[prefix] == newData[prefix]) prefix++;
  size_t suffix = 0;
  // The suffix may use only what the prefix left, or the two matches could overlap: for old "aaa"
  // and new "aa" the prefix takes 2 and the suffix stays 0.
  while (suffix < oldSize - prefix && suffix < newSize - prefix &&
         oldData[oldSize - 1 - suffix] == newData[newSize - 1 - suffix])
    suffix++;
  std::vector<Match> out;
  if (prefix) out.push_back({0, 0, prefix});
  if (suffix) out.push_back({newSize - suffix, oldSize - suffix, suffix});
  return out;
}

namespace {

// Writes the change between two copied stretches in the builder's habits: a
// single REPLACE, SKIP or INSERT, or a SKIP followed by an INSERT.
void encode_gap(PatchWriter& w, const uint8_t* newBytes, uint64_t newGap, uint64_t oldGap,
                PatchStats* s) {
  if (newGap == oldGap) {
    if (newGap) {
      w.replace(newBytes, newGap);
      s->replaced += newGap;
    }
    return;
  }
  if (oldGap) {
    w.skip(oldGap);
    s->skipped += oldGap;
  }
  if (newGap) {
    w.insert(newBytes, newGap);
    s->inserted += newGap;
  }
}

}  // namespace

// The matches must ascend without overlap in both files: the gaps are unsigned differences and
// would wrap around.
std::vector<uint8_t> encode_patch(const std::vector<Match>& matches, const uint8_t* newData,
                                  size_t oldSize, size_t newSize, PatchStats* stats) {
  std::vector<uint8_t> out;
  PatchWriter w(&out);
  PatchStats s;
  uint64_t newPos = 0, oldPos = 0;
  for (const Match& m : matches) {
    encode_gap(w, newData + newPos, m.newPos - newPos, m.oldPos - oldPos, &s);
    w.copy(m.length);
    s.copied += m.length;
    newPos = m.newPos + m.length;
    oldPos = m.oldPos + m.length;
  }
  // The tail behind the last match, or both files whole when there are no matches.
  encode_gap(w, newData + newPos, newSize - newPos, oldSize - oldPos, &s);
  w.finish();
  if (stats) {
    size_t end;
    // On success this replaces s whole, so the counts come from the finished stream, commands
    // included.
    patch_stats(out.data(), out.size(), &s, &end);
    *stats = s;
  }
  return out;
}

std::vector<uint8_t> make_patch(const uint8_t* oldData, size_t oldSize, const uint8_t* newData,
                                size_t newSize, PatchStats* stats) {
  return encode_patch(choose_matches(oldData, oldSize, newData, newSize), newData, oldSize, newSize,
                      stats);
}

// Walks the commands without applying them. A stream cut short returns false and leaves stats and
// end untouched.
bool patch_stats(const uint8_t* patch, size_t size, PatchStats* stats, size_t* end) {
  PatchStats s;
  size_t pos = 0;
  for (;;) {
    if (pos >= size) return false;
    uint8_t b = patch[pos++];
    uint32_t count = b & PATCH_COUNT_MASK;
    // A zero count in the head byte means that a 16-bit little-endian count follows: 0x2C 0x01 is
    // 300. Zero there too ends the stream.
    if (count == 0) {
      if (size - pos < 2) return false;
      count = uint32_t(patch[pos] | patch[pos + 1] << 8);
      pos += 2;
      if (count == 0) break;
    }
    s.commands++;
    switch (b & PATCH_KIND_MASK) {
      case PATCH_SKIP: s.skipped += count; break;
      case PATCH_COPY: s.copied += count; break;
      case PATCH_INSERT:
      case PATCH_REPLACE:
        // Only INSERT and REPLACE carry data bytes, which are stepped over here.
        if (size - pos < count) return false;
        pos += count;
        ((b & PATCH_KIND_MASK) == PATCH_INSERT ? s.inserted : s.replaced) += count;
        break;
    }
  }
  *stats = s;
  *end = pos;
  return true;
}

}  // namespace builder
