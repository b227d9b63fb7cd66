// The diff: every patch, applied by a small reference applier written here
// from the patch format, must give the new file exactly, read the old file
// once from front to back and wholly, and follow the builder's habits; its
// size must be sane against what a plain copy or a full insert would cost.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "builder/diff/diff.h"
#include "package/patch.h"

using builder::make_patch;
using builder::PatchStats;

namespace {

using Bytes = std::vector<uint8_t>;

// Applies a patch the way the engine does: commands in order, the old file
// consumed strictly forward. Fails (returns false) on anything out of
// bounds or a missing terminator.
bool apply(const Bytes& old, const Bytes& patch, Bytes* out, size_t* consumed) {
  size_t p = 0, o = 0;
  out->clear();
  for (;;) {
    if (p >= patch.size()) return false;
    uint8_t b = patch[p++];
    size_t count = b & PATCH_COUNT_MASK;
    if (count == 0) {
      if (patch.size() - p < 2) return false;
      count = size_t(patch[p] | patch[p + 1] << 8);
      p += 2;
      if (count == 0) break;
    }
    uint8_t kind = uint8_t(b & PATCH_KIND_MASK);
    if (kind == PATCH_INSERT || kind == PATCH_REPLACE) {
      if (patch.size() - p < count) return false;
      out->insert(out->end(), patch.begin() + long(p), patch.begin() + long(p + count));
      p += count;
    }
    if (kind == PATCH_SKIP || kind == PATCH_COPY || kind == PATCH_REPLACE) {
      if (old.size() - o < count) return false;
      if (kind == PATCH_COPY) out->insert(out->end(), old.begin() + long(o), old.begin() + long(o + count));
      o += count;
    }
  }
  *consumed = o;
  return p == patch.size();
}

// The habits of packages: the short form exactly for counts 1-63, the
// terminator 00 00 00, and between two copies a single REPLACE, SKIP or
// INSERT run, or a SKIP run then an INSERT run (a run: commands of one kind
// in a row, for counts above 65535).
std::string habits_broken(const Bytes& patch) {
  std::vector<uint8_t> kinds;  // the kinds of one gap, runs merged
  size_t p = 0;
  auto gap_ok = [&]() {
    bool ok = kinds.empty() || (kinds.size() == 1) ||
              (kinds.size() == 2 && kinds[0] == PATCH_SKIP && kinds[1] == PATCH_INSERT);
    kinds.clear();
    return ok;
  };
  for (;;) {
    uint8_t b = patch[p++];
    size_t count = b & PATCH_COUNT_MASK;
    if (count == 0) {
      count = size_t(patch[p] | patch[p + 1] << 8);
      p += 2;
      if (count == 0) {
        if (b != 0) return "terminator with kind bits";
        return gap_ok() ? "" : "the gap at the end";
      }
      if (count <= PATCH_COUNT_MASK) return "long form for a count below 64";
    }
    uint8_t kind = uint8_t(b & PATCH_KIND_MASK);
    if (kind == PATCH_COPY) {
      if (!gap_ok()) return "a gap of the wrong form before offset " + std::to_string(p);
    } else if (kinds.empty() || kinds.back() != kind) {
      kinds.push_back(kind);
    }
    if (kind == PATCH_INSERT || kind == PATCH_REPLACE) p += count;
  }
}

Bytes random_bytes(size_t n, std::mt19937& g) {
  Bytes b(n);
  for (uint8_t& x : b) x = uint8_t(g());
  return b;
}

// A new version made of edits: bytes changed, blocks inserted, removed and
// moved, the way versions of a file differ.
Bytes mutate(const Bytes& old, std::mt19937& g, int edits) {
  Bytes b = old;
  for (int k = 0; k < edits && !b.empty(); k++) {
    size_t at = g() % b.size();
    switch (g() % 4) {
      case 0: b[at] = uint8_t(g()); break;
      case 1: {
        Bytes ins = random_bytes(1 + g() % 300, g);
        b.insert(b.begin() + long(at), ins.begin(), ins.end());
        break;
      }
      case 2: b.erase(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + 1 + g() % 300))); break;
      case 3: {
        size_t len = std::min<size_t>(b.size() - at, 1 + g() % 2000);
        Bytes block(b.begin() + long(at), b.begin() + long(at + len));
        b.erase(b.begin() + long(at), b.begin() + long(at + len));
        size_t to = b.empty() ? 0 : g() % b.size();
        b.insert(b.begin() + long(to), block.begin(), block.end());
        break;
      }
    }
  }
  return b;
}

void check_patch(const Bytes& old, const Bytes& nw, const std::string& what, Bytes* patchOut = nullptr) {
  PatchStats s;
  Bytes patch = make_patch(old.data(), old.size(), nw.data(), nw.size(), &s);
  Bytes out;
  size_t consumed = 0;
  ASSERT_TRUE(apply(old, patch, &out, &consumed)) << what;
  ASSERT_EQ(out, nw) << what;
  EXPECT_EQ(consumed, old.size()) << what << ": the whole old file is consumed";
  EXPECT_EQ(habits_broken(patch), "") << what;
  EXPECT_EQ(s.oldConsumed(), old.size()) << what;
  EXPECT_EQ(s.newProduced(), nw.size()) << what;
  // Never much worse than inserting everything.
  EXPECT_LE(patch.size(), nw.size() + 3 * (nw.size() / 65535 + 1) + 3 * (old.size() / 65535 + 1) + 3) << what;
  if (patchOut) *patchOut = patch;
}

TEST(Diff, RandomPairsApplyExactly) {
  std::mt19937 g(12345);
  for (int round = 0; round < 150; round++) {
    size_t n = round < 20 ? size_t(round) : 1 + g() % (round < 120 ? 5000 : 150000);
    Bytes old = random_bytes(n, g);
    // Some files of few distinct bytes, where matches repeat everywhere.
    if (round % 5 == 0)
      for (uint8_t& x : old) x = uint8_t('a' + x % 3);
    Bytes nw = round % 7 == 0 ? random_bytes(g() % 3000, g) : mutate(old, g, 1 + int(g() % 40));
    check_patch(old, nw, "round " + std::to_string(round));
  }
}

TEST(Diff, EdgeCases) {
  std::mt19937 g(7);
  Bytes some = random_bytes(70000, g);
  // A large file that mostly stays: searched through its covers and the
  // windows near its edits.
  Bytes large = random_bytes(9 << 19, g);
  Bytes largeEdited = mutate(large, g, 4);
  struct Case {
    const char* what;
    Bytes old, nw;
  } cases[] = {
      {"both empty", {}, {}},
      {"old empty", {}, some},
      {"new empty", some, {}},
      {"identical", some, some},
      {"one byte each", {1}, {2}},
      {"zeros to zeros of another length", Bytes(100000, 0), Bytes(130000, 0)},
      {"long runs of one byte", Bytes(70000, 'x'), Bytes(65536, 'x')},
      {"prefix only", some, Bytes(some.begin(), some.begin() + 1000)},
      {"suffix only", some, Bytes(some.end() - 1000, some.end())},
      {"a large file edited in a few places", large, largeEdited},
  };
  for (const Case& c : cases) check_patch(c.old, c.nw, c.what);
}

TEST(Diff, SizesAreSane) {
  std::mt19937 g(99);
  Bytes old = random_bytes(100000, g);

  // Sparse changed bytes: a replace of one byte between copies each.
  Bytes nw = old;
  for (size_t at = 5000; at < nw.size(); at += 9973) nw[at] ^= 0xFF;
  Bytes patch;
  check_patch(old, nw, "sparse changes", &patch);
  EXPECT_LE(patch.size(), 10u * 5 + 8) << "a long copy (3 bytes) and a replace of one (2) per change";

  // An inserted block costs about itself.
  nw = old;
  Bytes block = random_bytes(1000, g);
  nw.insert(nw.begin() + 40000, block.begin(), block.end());
  check_patch(old, nw, "insert", &patch);
  EXPECT_LE(patch.size(), 1000u + 16);

  // Two halves swapped: one half is copied, the other (the format cannot
  // go back) inserted.
  nw.assign(old.begin() + 50000, old.end());
  nw.insert(nw.end(), old.begin(), old.begin() + 50000);
  check_patch(old, nw, "halves swapped", &patch);
  EXPECT_LE(patch.size(), 50000u + 32);

  // A periodic file with one byte inserted: among the many equal matches
  // the one that keeps the chain going forward is found.
  Bytes periodic;
  for (int k = 0; k < 150000; k++) periodic.insert(periodic.end(), {'a', 'b'});
  nw = periodic;
  nw.insert(nw.begin() + 140001, 'c');
  check_patch(periodic, nw, "periodic", &patch);
  EXPECT_LE(patch.size(), 40u);

  // A table of records whose pointers all moved by the same amount, as in a
  // program whose code grew: only the changed pointer bytes are replaced.
  Bytes table;
  for (uint32_t k = 0; k < 4000; k++) {
    Bytes rec = random_bytes(12, g);
    uint32_t ptr = 0x401000 + k * 16;
    for (int i = 0; i < 4; i++) rec.push_back(uint8_t(ptr >> (8 * i)));
    table.insert(table.end(), rec.begin(), rec.end());
  }
  Bytes moved = table;
  for (size_t at = 12; at < moved.size(); at += 16) moved[at] = uint8_t(moved[at] + 0x40);
  check_patch(table, moved, "moved pointers", &patch);
  EXPECT_LE(patch.size(), 4000u * 4 + 8) << "copy 15 and replace 1 per record";
}

TEST(Diff, ChainKeepsOldPositionsIncreasing) {
  std::mt19937 g(3);
  Bytes old = random_bytes(20000, g);
  Bytes nw = mutate(old, g, 30);
  std::vector<builder::Match> chain = builder::choose_matches(old.data(), old.size(), nw.data(), nw.size());
  uint64_t newEnd = 0, oldEnd = 0;
  for (const builder::Match& m : chain) {
    EXPECT_GE(m.newPos, newEnd);
    EXPECT_GE(m.oldPos, oldEnd);
    EXPECT_GT(m.length, 0u);
    ASSERT_LE(m.oldPos + m.length, old.size());
    ASSERT_LE(m.newPos + m.length, nw.size());
    EXPECT_TRUE(std::equal(old.begin() + long(m.oldPos), old.begin() + long(m.oldPos + m.length),
                           nw.begin() + long(m.newPos)));
    newEnd = m.newPos + m.length;
    oldEnd = m.oldPos + m.length;
  }
}

TEST(Diff, PatchStatsReadsTheCommands) {
  // The worked example of the format: K L M N O P -> K L x y O P z.
  Bytes patch = {0x42, 0xC2, 'x', 'y', 0x42, 0x81, 'z', 0x00, 0x00, 0x00};
  PatchStats s;
  size_t end = 0;
  ASSERT_TRUE(builder::patch_stats(patch.data(), patch.size(), &s, &end));
  EXPECT_EQ(end, patch.size());
  EXPECT_EQ(s.copied, 4u);
  EXPECT_EQ(s.replaced, 2u);
  EXPECT_EQ(s.inserted, 1u);
  EXPECT_EQ(s.skipped, 0u);
  EXPECT_EQ(s.commands, 4u);
  patch.pop_back();
  EXPECT_FALSE(builder::patch_stats(patch.data(), patch.size(), &s, &end)) << "no terminator";
  Bytes shortInsert = {0x85, 'a', 'b'};
  EXPECT_FALSE(builder::patch_stats(shortInsert.data(), shortInsert.size(), &s, &end));
}

}  // namespace
