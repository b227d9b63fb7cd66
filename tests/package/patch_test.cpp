// The patch walker: every command form read from hand-built streams, where
// each walk ends and why, and that it never takes a byte that its source
// does not hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/patch.h"

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A memory source that counts what is taken from it and fails the test on a
// byte it does not hold.
struct CheckedSource {
  std::vector<uint8_t> data;
  size_t pos = 0;
  bool failAfter = false;  // failed() once any byte was taken
  size_t left() const { return data.size() - pos; }
  uint8_t get_byte() {
    EXPECT_LT(pos, data.size());
    return pos < data.size() ? data[pos++] : 0;
  }
  bool failed() const { return failAfter && pos > 0; }
  void skip(uint32_t count) {
    EXPECT_LE(count, left());
    pos += count;
  }
};

// A sink that carries the commands out over an old file in memory.
struct Applier {
  std::string old;
  std::string out = "";
  size_t oldPos = 0;
  bool take(uint32_t n, bool keep) {
    if (n > old.size() - oldPos) return false;
    if (keep) out += old.substr(oldPos, n);
    oldPos += n;
    return true;
  }
  bool skip(uint32_t n) { return take(n, false); }
  bool copy(uint32_t n) { return take(n, true); }
  bool insert(CheckedSource& s, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) out += char(s.get_byte());
    return true;
  }
  bool replace(CheckedSource& s, uint32_t n) { return insert(s, n) && take(n, false); }
};

TEST(PatchWalk, CommandForms) {
  const std::string big(65535, 'i');
  struct Case {
    const char* what;
    std::string patch;
    std::string old;
    std::string out;
    PatchWalkEnd end;
  } cases[] = {
      // Old KLMNOP, new KLxyOPz, in ten bytes.
      {"the worked example", std::string("\x42\xC2xy\x42\x81z\0\0\0", 10), "KLMNOP", "KLxyOPz", PATCH_WALK_DONE},
      {"only the terminator", std::string(3, '\0'), "abc", "", PATCH_WALK_DONE},
      {"a long form below 64", std::string("\x40\x05\x00\0\0\0", 6), "abcdefg", "abcde", PATCH_WALK_DONE},
      {"a skip of 63, a copy", std::string("\x3F\x41\0\0\0", 5), std::string(63, 's') + "c", "c", PATCH_WALK_DONE},
      {"a skip of 64 in long form", std::string("\x00\x40\x00\x41\0\0\0", 7), std::string(64, 's') + "c", "c",
       PATCH_WALK_DONE},
      {"an insert of 65535", std::string("\x80\xFF\xFF", 3) + big + std::string(3, '\0'), "", big, PATCH_WALK_DONE},
      {"a terminator with copy bits", std::string("\x41\x40\x00\x00", 4), "ab", "a", PATCH_WALK_DONE},
      {"a terminator with insert bits", std::string("\x80\x00\x00", 3), "", "", PATCH_WALK_DONE},
      {"a terminator with replace bits", std::string("\xC0\x00\x00", 3), "", "", PATCH_WALK_DONE},
      {"bytes behind the terminator", std::string("\0\0\0\x41", 4), "a", "", PATCH_WALK_DONE},
      {"no terminator", "\x41", "a", "a", PATCH_WALK_TRUNCATED},
      {"an insert whose data runs out", "\x83xy", "", "", PATCH_WALK_TRUNCATED},
      {"a replace whose data runs out", "\xC2x", "ab", "", PATCH_WALK_TRUNCATED},
      {"a long count cut", "\x40\x05", "abcde", "", PATCH_WALK_TRUNCATED},
      {"a copy past the old file", std::string("\x43\0\0\0", 4), "ab", "", PATCH_WALK_STOPPED},
  };
  for (const Case& c : cases) {
    CheckedSource source{bytes(c.patch)};
    Applier applier{c.old};
    EXPECT_EQ(patch_walk(source, applier), c.end) << c.what;
    EXPECT_EQ(applier.out, c.out) << c.what;
    // A walk that is done stops right behind the terminator, whatever
    // follows it.
    if (c.end == PATCH_WALK_DONE) {
      EXPECT_EQ(source.pos, c.patch.size() - (std::string(c.what) == "bytes behind the terminator")) << c.what;
    }
  }
}

TEST(PatchWalk, EveryCutOfAStreamIsTruncatedAndReadsNothingBehindIt) {
  // Every command form, a replace and an insert with data among them.
  const std::string patch = std::string("\x42\xC2xy\x00\x40\x00\x81z\x40\x2C\x01", 12) + std::string(3, '\0');
  for (size_t cut = 0; cut < patch.size(); cut++) {
    CheckedSource source{bytes(patch.substr(0, cut))};
    PatchStats stats;
    EXPECT_EQ(patch_walk(source, stats), PATCH_WALK_TRUNCATED) << cut;
    EXPECT_LE(source.pos, cut);
  }
  PatchBytes whole{reinterpret_cast<const uint8_t*>(patch.data()), patch.size(), 0};
  PatchStats stats;
  ASSERT_EQ(patch_walk(whole, stats), PATCH_WALK_DONE);
  EXPECT_EQ(whole.pos, patch.size());
  EXPECT_EQ(stats.commands, 5u);
  EXPECT_EQ(stats.copied, 2u + 300u);
  EXPECT_EQ(stats.replaced, 2u);
  EXPECT_EQ(stats.skipped, 64u);
  EXPECT_EQ(stats.inserted, 1u);
  EXPECT_EQ(stats.oldConsumed(), 368u);
  EXPECT_EQ(stats.newProduced(), 305u);
  PatchBytes again{reinterpret_cast<const uint8_t*>(patch.data()), patch.size(), 0};
  PatchCheck check;
  EXPECT_EQ(patch_walk(again, check), PATCH_WALK_DONE);
  EXPECT_EQ(again.pos, patch.size());
}

TEST(PatchWalk, AFailedSourceEndsTheWalkAtTheCommandItDelivered) {
  // A source that fails is never taken for a terminator, nor its command run.
  for (const std::string& patch : {std::string(3, '\0'), std::string("\x41\0\0\0", 4)}) {
    CheckedSource source{bytes(patch)};
    source.failAfter = true;
    Applier applier{"a"};
    EXPECT_EQ(patch_walk(source, applier), PATCH_WALK_SOURCE_FAILED);
    EXPECT_EQ(applier.out, "");
  }
}

}  // namespace
