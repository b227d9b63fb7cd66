// Round trips through the real programs: parvane-build makes an update from
// an OLD and a NEW tree, the update runs in a copy of OLD, and the copy must
// then equal NEW byte for byte, with the same modification times at the
// engine's 2-second resolution. A second run must change nothing and find
// every updated file up to date.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "builder/inspect/inspect.h"
#include "builder/plan/tree.h"
#include "harness.h"
#include "package/delta.h"
#include "package/extension.h"
#include "package/records.h"
#include "platform/os2.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;
using trees::Layout;

namespace {

constexpr int64_t OLD_TIME = 1700000000;  // 2023-11-14
constexpr int64_t NEW_TIME = 1710000001;  // 2024-03-09, odd: stored rounded down

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g() & 0xFF);
  return s;
}

// Text-like content: lines of words, so that the diff meets repeats.
std::string text(size_t lines, uint32_t seed) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "file", "update", "patch",
                                "copy",  "old",  "new",   "tree",  "name", "size",   "data"};
  std::mt19937 g(seed);
  std::string s;
  for (size_t i = 0; i < lines; i++) {
    s += std::to_string(i) + ":";
    for (int w = 0; w < 8; w++) s += std::string(" ") + words[g() % 14];
    s += "\n";
  }
  return s;
}

// A copy of s with a few changes: some bytes overwritten, a block inserted
// and one removed.
std::string edited(std::string s, uint32_t seed) {
  std::mt19937 g(seed);
  if (s.empty()) return "fresh";
  for (int k = 0; k < 5; k++) s[g() % s.size()] ^= 0x5A;
  s.insert(g() % s.size(), "<<inserted block " + std::to_string(seed) + ">>");
  size_t at = g() % s.size();
  s.erase(at, std::min<size_t>(s.size() - at, 17));
  return s;
}

struct FileStamp {
  FDATE date;
  FTIME time;
  bool operator==(const FileStamp& o) const { return date == o.date && time == o.time; }
};
std::map<std::string, FileStamp> stamps(const std::string& root) {
  std::map<std::string, FileStamp> out;
  for (const auto& [path, t] : trees::file_times(root)) {
    FileStamp s;
    platform_time_to_fdate(t, &s.date, &s.time);
    out[path] = s;
  }
  return out;
}

// Writes both trees; files equal in both get the old time in NEW too (an
// identical file has no entry, so it keeps its time).
void write_pair(const TempDir& dir, const Layout& oldLayout, const Layout& newLayout) {
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
  trees::write_tree(dir / "old", oldLayout, OLD_TIME);
  trees::write_tree(dir / "new", newLayout, NEW_TIME);
  for (const auto& [path, content] : newLayout) {
    auto o = oldLayout.find(path);
    if (path.back() != '/' && o != oldLayout.end() && o->second == content)
      trees::set_mtime(dir / ("new/" + path), OLD_TIME);
  }
}

RunResult build(const TempDir& dir, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {trees::builder_path(), "--quiet"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {dir / "old", dir / "new", "-o", dir / "update"});
  return trees::run_command(argv, dir.path());
}

unsigned count_of(const std::string& haystack, const std::string& needle) {
  unsigned n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) n++;
  return n;
}

// A count of the engine's closing report (message 26 to 31).
unsigned counter(const std::string& transcript, int message) {
  size_t at = transcript.find(harness::MESSAGES[message]);
  if (at == std::string::npos) return ~0u;
  return unsigned(std::stoul(transcript.substr(at + std::strlen(harness::MESSAGES[message]) + 1, 8)));
}

// Whether the engine prints a line (and "Successful") for the entry: every
// entry but the extension entries that carry digests, modes and times.
bool printed_by_engine(const builder::InspectedEntry& e) {
  return e.record.type != ENT_EXTENSION || e.extKind == EXT_SYMLINK || e.extKind == EXT_DELTA ||
         e.extKind == EXT_DELTA_ADD;
}

// What a second run may do besides finding every update up to date.
struct SecondRun {
  // A name whose case alone changes, content unchanged: the engine, which
  // finds names without regard to case, finds the old version again and
  // repeats the steps; the tree ends as it was.
  bool repeatsCaseRenames = false;
};

// Builds, applies to a copy of OLD, compares with NEW, runs again.
void round_trip(const std::string& what, const Layout& oldLayout, const Layout& newLayout,
                const std::vector<std::string>& options = {}, const std::string& input = "",
                const SecondRun& allowed = {}) {
  SCOPED_TRACE(what);
  TempDir dir;
  write_pair(dir, oldLayout, newLayout);
  RunResult b = build(dir, options);
  ASSERT_EQ(b.status, 0) << b.err;
  trees::copy_tree(dir / "old", dir / "install");

  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  // Up to date on the second run: every update, and every add that has the
  // new version's digest in front (not with --compat), which is not written
  // again, unless a delete of a name that differs from it in case only (a
  // name whose case changes) removed it first: a delete without the deleted
  // version's digest in front (--compat), which removes what it finds.
  unsigned updates = 0, reported = 0;
  bool infoInFront = false;
  std::set<std::string> deleted;
  // Names compare as the package says: exactly, unless it is a --compat one.
  const bool compat = std::find(options.begin(), options.end(), "--compat") != options.end();
  auto key = [compat](std::string name) {
    if (compat)
      for (char& c : name) c = char(tolower(uint8_t(c)));
    return name;
  };
  for (const auto& e : u.entries) {
    updates += e.record.type == ENT_UPDATE || (e.record.type == ENT_EXTENSION && e.extKind == EXT_DELTA);
    if (e.record.type == ENT_DELETE && !infoInFront) deleted.insert(key(e.record.oldName));
    updates += infoInFront && !deleted.count(key(e.record.newName)) &&
               (e.record.type == ENT_ADD || (e.record.type == ENT_EXTENSION && e.extKind == EXT_DELTA_ADD));
    infoInFront = e.record.type == ENT_EXTENSION && e.extKind == EXT_FILE_INFO;
    reported += printed_by_engine(e);
  }

  RunResult first = harness::run_program(dir / "update", dir / "install", input);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(count_of(first.err, harness::MESSAGES[22]), reported) << first.err;
  EXPECT_EQ(first.err.find(harness::MESSAGES[32]), std::string::npos) << first.err;
  EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "new"));
  EXPECT_EQ(stamps(dir / "install"), stamps(dir / "new"));

  auto before = harness::tree(dir / "install");
  auto beforeStamps = stamps(dir / "install");
  RunResult second = harness::run_program(dir / "update", dir / "install", input);
  EXPECT_EQ(second.status, 0) << second.err;
  if (!allowed.repeatsCaseRenames) {
    EXPECT_EQ(count_of(second.err, harness::MESSAGES[21]), 0u) << second.err;  // nothing patched
    EXPECT_EQ(counter(second.err, 31), updates) << second.err;
  }
  EXPECT_EQ(second.err.find(harness::MESSAGES[32]), std::string::npos) << second.err;
  EXPECT_EQ(harness::tree(dir / "install"), before);
  EXPECT_EQ(stamps(dir / "install"), beforeStamps);

  // The way back: the second run changed nothing and kept the first run's
  // undo, which gives the old tree again, names that differ only in case
  // among them. (A package with a password asks for it first.)
  if (!input.empty() || compat) return;
  RunResult undone = trees::run_command({dir / "update", "--undo"}, dir / "install");
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "old"));
  EXPECT_EQ(stamps(dir / "install"), stamps(dir / "old"));
}

TEST(RoundTrip, AddsDeletesUpdates) {
  round_trip("plain changes",
             {{"README.TXT", text(40, 1)}, {"GONE.TXT", text(5, 2)}, {"SAME.TXT", text(9, 3)},
              {"prog.bin", random_bytes(30000, 4)}},
             {{"README.TXT", edited(text(40, 1), 5)}, {"NEW.TXT", text(7, 6)}, {"SAME.TXT", text(9, 3)},
              {"prog.bin", edited(random_bytes(30000, 4), 7)}});
}

TEST(RoundTrip, EverythingAddedOrEverythingDeleted) {
  Layout full = {{"a/b/c.txt", text(20, 1)}, {"d.bin", random_bytes(5000, 2)}, {"e/", ""},
                 {"with space/\xC3\xBCnicode name.txt", text(3, 3)}};
  round_trip("from nothing", {}, full);
  round_trip("to nothing", full, {});
}

TEST(RoundTrip, DirectoriesNestedAndEmpty) {
  round_trip("directories",
             {{"keep/a.txt", text(3, 1)}, {"old/deep/er/x.txt", text(3, 2)}, {"old/empty/", ""},
              {"emptyold/", ""}},
             {{"keep/a.txt", text(3, 1)}, {"new/deep/er/y.txt", text(4, 3)}, {"new/empty/", ""},
              {"keep/sub/", ""}, {"a/b/c/d/", ""}});
}

TEST(RoundTrip, EmptyFilesAndSizesAroundTheBuffer) {
  Layout oldLayout, newLayout;
  oldLayout["empty-stays"] = "";
  newLayout["empty-stays"] = "";
  oldLayout["becomes-empty"] = text(10, 1);
  newLayout["becomes-empty"] = "";
  oldLayout["was-empty"] = "";
  newLayout["was-empty"] = text(10, 2);
  newLayout["added-empty"] = "";
  oldLayout["deleted-empty"] = "";
  uint32_t seed = 10;
  for (size_t size : {size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(65535), size_t(65536),
                      size_t(65537), size_t(200000)}) {
    std::string name = "size" + std::to_string(size);
    std::string content = random_bytes(size, seed++);
    oldLayout[name + ".upd"] = content;
    newLayout[name + ".upd"] = size == 1 ? std::string("z") : edited(content, seed++);
    newLayout[name + ".add"] = random_bytes(size, seed++);
    oldLayout[name + ".same"] = newLayout[name + ".same"] = random_bytes(size, seed++);
  }
  round_trip("sizes", oldLayout, newLayout);
}

TEST(RoundTrip, Renames) {
  std::string big = text(300, 1), js = text(200, 2), moved = random_bytes(5000, 3);
  round_trip("renames",
             {{"lib/helpers.js", js}, {"doc/big.txt", big}, {"gone/deep/moved.bin", moved}, {"x.txt", "x"}},
             {{"lib/textutil.js", edited(js, 4)},   // renamed and edited
              {"manual/big.txt", big},              // moved into a new directory
              {"bin/moved.bin", edited(moved, 5)},  // out of a directory that goes away
              {"x.txt", "x"}},
             {}, "");
}

TEST(RoundTrip, NamesThatDifferOnlyInCase) {
  std::string a = text(50, 1), b = text(60, 2), c = text(70, 3), d = random_bytes(3000, 4);
  Layout oldLayout = {{"FOO.TXT", a}, {"Lib/util.js", c}, {"Lib/data.bin", d}, {"keep", "k"}};
  Layout newLayout = {{"foo.txt", edited(a, 5)},      // the name's case changes, and the content
                  {"lib/util.js", edited(c, 6)},  // the directory's case changes
                  {"lib/data.bin", edited(d, 7)},
                  {"keep", "k"}};
  round_trip("case and content", oldLayout, newLayout);
  round_trip("case and content, backups deleted", oldLayout, newLayout, {"--backup-suffix", "bak", "--delete-backup"});
  round_trip("case alone", {{"Bar.txt", b}, {"Dir/x.bin", d}}, {{"bar.TXT", b}, {"dir/x.bin", d}}, {}, "");
  round_trip("case alone, --compat", {{"Bar.txt", b}, {"Dir/x.bin", d}}, {{"bar.TXT", b}, {"dir/x.bin", d}},
             {"--compat"}, "", SecondRun{true});
  round_trip("case and content, --compat", oldLayout, newLayout, {"--compat"});
}

// Names that differ only in case are two names in a package of ours (perl
// ships Pod/ beside pod/): built, applied and found again exactly, each with
// its own content, also where one of them was there before.
TEST(RoundTrip, NamesThatDifferOnlyInCaseAreTwoNames) {
  std::string a = text(50, 1), b = text(60, 2), c = random_bytes(3000, 3);
  round_trip("both new",
             {{"keep", "k"}},
             {{"keep", "k"}, {"Pod/perlfunc.pod", a}, {"pod/perldiag.pod", b}, {"README", a}, {"readme", b},
              {"Sys/Hostname.pm", c}, {"sys/", ""}});
  round_trip("one there before",
             {{"README", a}, {"Pod/x.pod", c}},
             {{"README", edited(a, 4)}, {"readme", b}, {"Pod/x.pod", c}, {"pod/x.pod", edited(c, 5)}});
  round_trip("one goes, the other stays",
             {{"README", a}, {"readme", b}, {"Pod/x.pod", c}, {"pod/y.pod", a}},
             {{"readme", edited(b, 6)}, {"pod/y.pod", a}});
}

TEST(RoundTrip, FileBecomesDirectoryAndBack) {
  round_trip("kinds",
             {{"thing", text(5, 1)}, {"place/inner.txt", text(6, 2)}, {"place/more/x", "x"}},
             {{"thing/inside.txt", text(5, 1)}, {"place", text(7, 3)}});
}

TEST(RoundTrip, Options) {
  Layout oldLayout = {{"A.EXE", random_bytes(9000, 1)}, {"sub/B.DLL", random_bytes(7000, 2)}};
  Layout newLayout = {{"A.EXE", edited(oldLayout["A.EXE"], 3)}, {"sub/B.DLL", edited(oldLayout["sub/B.DLL"], 4)}};
  round_trip("verify first, title", oldLayout, newLayout, {"--verify-first", "--title", "Product 2.0"});
  round_trip("backups deleted", oldLayout, newLayout, {"--backup-suffix", "bak", "--delete-backup"});
  round_trip("search subdirectories", oldLayout, newLayout, {"--search-subdirs"});
  {
    TempDir dir;
    harness::write_file(dir / "pw", "Secret7\n");
    round_trip("password", oldLayout, newLayout, {"--password-file", dir / "pw"}, "Secret7\n");
  }
}

// Blocks that move, both ways, and a file that shrinks to nothing: the
// builder writes delta entries for them, or only the base format's forms
// with --compat.
TEST(RoundTrip, DeltaEntriesAndTheBaseFormat) {
  std::string a = random_bytes(20000, 1), b = random_bytes(30000, 2), c = random_bytes(25000, 3);
  Layout oldLayout = {{"A.EXE", a + b + c}, {"sub/B.DLL", b + c}, {"EMPTIED", a}, {"moved.bin", c + a}};
  Layout newLayout = {{"A.EXE", c + b + a}, {"sub/B.DLL", c + "x" + b}, {"EMPTIED", ""},
                      {"renamed.bin", a + c}};
  for (bool compat : {false, true}) {
    std::vector<std::string> options;
    if (compat) options.push_back("--compat");
    round_trip(compat ? "base format" : "deltas", oldLayout, newLayout, options);
    options.push_back("--verify-first");
    round_trip(compat ? "base format, verified first" : "deltas, verified first", oldLayout, newLayout, options);
    options.pop_back();
    TempDir dir;
    write_pair(dir, oldLayout, newLayout);
    ASSERT_EQ(build(dir, options).status, 0);
    builder::InspectedUpdate u;
    std::string error;
    ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
    unsigned deltas = 0;
    for (const auto& e : u.entries) deltas += e.record.type == ENT_EXTENSION;
    if (compat) EXPECT_EQ(deltas, 0u);
    else EXPECT_GE(deltas, 2u);
  }
}

// A changed file that takes its bytes from old files the update leaves as
// they are: its delta names them as sources instead of carrying the bytes.
TEST(RoundTrip, DeltasCopyFromFilesTheUpdateLeavesAlone) {
  std::string x = random_bytes(40000, 11), y = random_bytes(30000, 12), z = random_bytes(20000, 13);
  struct Case {
    const char* what;
    std::string oldApp, newApp;
    std::vector<std::string> sources;  // engine names the delta must carry
  } cases[] = {
      {"mostly a copy of another file", text(40, 1), edited(x, 2), {"lib\\x.js"}},
      {"two files merged into one", text(40, 1), y + text(40, 1) + z, {"lib\\y.js", "vendor\\z.js"}},
      {"a module moved in beside the old content", text(400, 3), text(200, 3) + y + text(400, 3).substr(5000),
       {"lib\\y.js"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout oldLayout = {{"app.js", c.oldApp}, {"lib/x.js", x}, {"lib/y.js", y}, {"vendor/z.js", z}};
    Layout newLayout = oldLayout;
    newLayout["app.js"] = c.newApp;
    round_trip(c.what, oldLayout, newLayout);
    round_trip(std::string(c.what) + ", verified first", oldLayout, newLayout, {"--verify-first"});

    TempDir dir;
    write_pair(dir, oldLayout, newLayout);
    ASSERT_EQ(build(dir).status, 0);
    builder::InspectedUpdate u;
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(builder::inspect_update(dir / "update", &u, &stream, &error)) << error;
    // The one delta entry (beside it, the new version's mode and time).
    std::string data;
    unsigned deltas = 0;
    for (const builder::InspectedEntry& e : u.entries) {
      std::string d(stream.begin() + e.position + ENTRY_RECORD_SIZE,
                    stream.begin() + e.position + ENTRY_RECORD_SIZE + e.dataSize);
      if (e.record.type != ENT_EXTENSION || d.size() < EXT_HEADER_SIZE || uint8_t(d[5]) != EXT_DELTA) continue;
      deltas++;
      data = d;
    }
    ASSERT_EQ(deltas, 1u);
    // The random bytes of the sources are not in the entry.
    EXPECT_LT(data.size(), 4000u);
    for (const std::string& name : c.sources) EXPECT_NE(data.find(name), std::string::npos) << name;

    // The base format cannot name other files.
    TempDir compat;
    write_pair(compat, oldLayout, newLayout);
    ASSERT_EQ(build(compat, {"--compat"}).status, 0);
    ASSERT_TRUE(builder::inspect_update(compat / "update", &u, nullptr, &error)) << error;
    for (const builder::InspectedEntry& e : u.entries) EXPECT_EQ(e.record.type, ENT_UPDATE);
  }
}

// A file found renamed by its content whose patch would cost about as much
// as the file (its blocks in reverse order, which the forward patch cannot
// copy backwards) is added whole under its new name, and the old name is
// still deleted; a delta, which copies from anywhere, keeps the rename.
TEST(RoundTrip, ARenameWhosePatchDoesNotPayIsAddedWhole) {
  const std::string a = random_bytes(20000, 21);
  std::string reversed;
  for (size_t at = a.size(); at > 0; at -= 2000) reversed += a.substr(at - 2000, 2000);
  const Layout oldLayout = {{"keep.txt", text(20, 3)}, {"a.bin", a}};
  const Layout newLayout = {{"keep.txt", text(20, 3)}, {"b.bin", reversed}};
  struct Case {
    const char* form;
    std::vector<std::string> options;
    uint8_t type;         // of the entry that writes b.bin
    const char* oldName;  // its record's
    const char* line;     // its line with -v
  };
  const Case cases[] = {
      {"deltas", {}, ENT_EXTENSION, "a.bin", "rename  a.bin -> b.bin, delta"},
      {"base format", {"--compat"}, ENT_ADD, "", "add     b.bin, 20000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    round_trip(c.form, oldLayout, newLayout, c.options);
    TempDir dir;
    write_pair(dir, oldLayout, newLayout);
    std::vector<std::string> options = c.options;
    options.push_back("-v");
    RunResult b = build(dir, options);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.err.find(c.line), std::string::npos) << b.err;
    builder::InspectedUpdate u;
    std::string error;
    ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
    unsigned writes = 0, deletes = 0;
    for (const builder::InspectedEntry& e : u.entries) {
      if (std::string(e.record.newName) == "b.bin" && e.extKind != EXT_FILE_INFO) {
        writes++;
        EXPECT_EQ(e.record.type, c.type);
        EXPECT_EQ(std::string(e.record.oldName), c.oldName);
      }
      deletes += e.record.type == ENT_DELETE && std::string(e.record.oldName) == "a.bin";
    }
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(deletes, 1u);
  }
}

// A source that is not the file the delta was made from (another size) when
// the update runs: the entry fails and the file keeps its old version.
TEST(RoundTrip, ASourceOfAnotherSizeFailsTheEntryAndLosesNothing) {
  std::string y = random_bytes(30000, 12), z = random_bytes(20000, 13);
  Layout oldLayout = {{"app.js", text(40, 1)}, {"lib/y.js", y}, {"vendor/z.js", z}};
  Layout newLayout = oldLayout;
  newLayout["app.js"] = y + text(40, 1) + z;
  TempDir dir;
  write_pair(dir, oldLayout, newLayout);
  ASSERT_EQ(build(dir).status, 0);
  trees::copy_tree(dir / "old", dir / "install");
  harness::write_file(dir / "install/vendor/z.js", z + "!");
  auto before = harness::tree(dir / "install");
  RunResult r = harness::run_program(dir / "update", dir / "install");
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_EQ(harness::tree(dir / "install"), before);
}

// The data of the update's delta entries of kind, by their newName.
std::map<std::string, std::string> deltas_of(const std::string& update, uint8_t kind) {
  builder::InspectedUpdate u;
  std::vector<uint8_t> stream;
  std::string error;
  std::map<std::string, std::string> found;
  if (!builder::inspect_update(update, &u, &stream, &error)) {
    ADD_FAILURE() << error;
    return found;
  }
  for (const builder::InspectedEntry& e : u.entries) {
    std::string d(stream.begin() + e.position + ENTRY_RECORD_SIZE,
                  stream.begin() + e.position + ENTRY_RECORD_SIZE + e.dataSize);
    if (e.record.type == ENT_EXTENSION && e.extKind == kind) found[e.record.newName] = d;
  }
  return found;
}

// An added file whose content old files the update leaves alone hold: it is
// made from them, in the base format added whole; a source that is not what
// the delta was made from fails the add and costs nothing.
TEST(RoundTrip, AddedFilesAreMadeFromOldFilesTheUpdateLeavesAlone) {
  std::string x = random_bytes(40000, 21), y = random_bytes(30000, 22), z = random_bytes(20000, 23);
  Layout oldLayout = {{"app.js", text(40, 1)}, {"lib/x.js", x}, {"lib/y.js", y}, {"vendor/z.js", z}};
  struct Case {
    const char* what;
    std::string name, content;
    std::vector<std::string> sources;  // engine names the delta must carry
  } cases[] = {
      {"a new chunk that is mostly an old file", "chunks/x-2.js", edited(x, 5), {"lib\\x.js"}},
      {"a new file merged from two old ones", "all.js", y + text(30, 2) + z, {"lib\\y.js", "vendor\\z.js"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout newLayout = oldLayout;
    newLayout["app.js"] = edited(text(40, 1), 3);
    newLayout[c.name] = c.content;
    round_trip(c.what, oldLayout, newLayout);
    round_trip(std::string(c.what) + ", verified first", oldLayout, newLayout, {"--verify-first"});

    TempDir dir;
    write_pair(dir, oldLayout, newLayout);
    ASSERT_EQ(build(dir).status, 0);
    auto made = deltas_of(dir / "update", EXT_DELTA_ADD);
    ASSERT_EQ(made.size(), 1u);
    const std::string& data = made.begin()->second;
    EXPECT_EQ(made.begin()->first, builder::engine_name(c.name));
    EXPECT_LT(data.size(), 4000u);  // the old files' random bytes are not in it
    for (const std::string& name : c.sources) EXPECT_NE(data.find(name), std::string::npos) << name;

    // Sources that changed since: another size, or the same size with other
    // bytes. The add fails, nothing is put under its name, and the rest of
    // the update goes through.
    for (const std::string& damaged : {std::string("lib/y.js"), std::string("lib/x.js")}) {
      for (bool sameSize : {false, true}) {
        SCOPED_TRACE(damaged + (sameSize ? ", same size" : ", another size"));
        TempDir run;
        trees::copy_tree(dir / "old", run / "install");
        std::string content = harness::read_file(run / ("install/" + damaged));
        if (sameSize) content[content.size() / 2] ^= 1;
        else content += "!";
        harness::write_file(run / ("install/" + damaged), content);
        bool used = std::count(c.sources.begin(), c.sources.end(), builder::engine_name(damaged)) > 0;
        RunResult r = harness::run_program(dir / "update", run / "install");
        auto files = harness::tree(run / "install");
        EXPECT_EQ(files[damaged], content);
        EXPECT_EQ(files["app.js"], newLayout["app.js"]);
        if (!used) {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(files[c.name], c.content);
          continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(harness::MESSAGES[23]), std::string::npos) << r.err;
        EXPECT_EQ(files.count(c.name), 0u);
      }
    }

    // The base format adds the file whole.
    TempDir compat;
    write_pair(compat, oldLayout, newLayout);
    ASSERT_EQ(build(compat, {"--compat"}).status, 0);
    builder::InspectedUpdate u;
    std::string error;
    ASSERT_TRUE(builder::inspect_update(compat / "update", &u, nullptr, &error)) << error;
    unsigned adds = 0;
    for (const builder::InspectedEntry& e : u.entries) {
      EXPECT_NE(e.record.type, ENT_EXTENSION);
      adds += e.record.type == ENT_ADD;
    }
    EXPECT_EQ(adds, 1u);
  }
}

// Two variants of one bundle that change alike: the second's delta copies
// from the first's new version, which the entry before it has put in
// place. When that entry fails, the second fails too and loses nothing.
TEST(RoundTrip, DeltasCopyFromNewVersionsThatEarlierEntriesWrite) {
  std::string common = random_bytes(30000, 41), added = random_bytes(20000, 42);
  Layout oldLayout = {{"dist/a-dev.js", common + text(20, 43)}, {"dist/a-prod.js", common + text(20, 44)}};
  Layout newLayout = {{"dist/a-dev.js", common + added + text(20, 43)}, {"dist/a-prod.js", common + added + text(20, 44)}};
  round_trip("variants", oldLayout, newLayout);
  round_trip("variants, verified first", oldLayout, newLayout, {"--verify-first"});

  TempDir dir;
  write_pair(dir, oldLayout, newLayout);
  ASSERT_EQ(build(dir).status, 0);
  // Whichever variant the update writes first serves the other.
  auto deltas = deltas_of(dir / "update", EXT_DELTA);
  std::string first, second;
  for (const auto& [name, data] : deltas)
    for (const char* other : {"dist\\a-dev.js", "dist\\a-prod.js"})
      if (name != other && data.find(other) != std::string::npos) {
        first = other;
        second = name;
        EXPECT_LT(data.size(), 2000u);  // the added bytes come once
      }
  ASSERT_NE(second, "");

  // The first variant is not the old version: its update fails, and so does
  // the second's, which needs its new version.
  std::string firstPath = first, secondPath = second;
  std::replace(firstPath.begin(), firstPath.end(), '\\', '/');
  std::replace(secondPath.begin(), secondPath.end(), '\\', '/');
  trees::copy_tree(dir / "old", dir / "install");
  harness::write_file(dir / ("install/" + firstPath), "edited by hand");
  RunResult r = harness::run_program(dir / "update", dir / "install");
  EXPECT_NE(r.status, 0) << r.err;
  auto files = harness::tree(dir / "install");
  EXPECT_EQ(files[firstPath], "edited by hand");
  EXPECT_EQ(files[secondPath], oldLayout[secondPath]);

  // The search of subdirectories may write a file elsewhere than under its
  // stored name: no delta names another entry's file then.
  TempDir search;
  write_pair(search, oldLayout, newLayout);
  ASSERT_EQ(build(search, {"--search-subdirs"}).status, 0);
  for (const auto& [name, data] : deltas_of(search / "update", EXT_DELTA))
    EXPECT_EQ(data.find("a-dev.js"), std::string::npos) << name;
}

// inspect lists a delta's sources, what its commands take from each and
// where its bytes go, as text and as JSON.
TEST(RoundTrip, InspectListsWhatADeltaTakesFromEachSource) {
  std::string a = random_bytes(20000, 31), b = random_bytes(20000, 32), y = random_bytes(30000, 33);
  std::string x = random_bytes(40000, 34);
  TempDir dir;
  write_pair(dir, {{"app.bin", a + b}, {"lib/y.js", y}, {"lib/x.js", x}},
             {{"app.bin", b + y.substr(0, 10000) + edited(a, 35)}, {"lib/y.js", y}, {"lib/x.js", x},
              {"chunk.js", x.substr(5000, 30000) + "new words"}});
  ASSERT_EQ(build(dir).status, 0);
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  unsigned listed = 0;
  for (const builder::InspectedEntry& e : u.entries) {
    if (!e.hasDelta) continue;
    SCOPED_TRACE(e.record.newName);
    listed++;
    EXPECT_EQ(e.deltaProblem, "");
    const builder::DeltaListing& d = e.delta;
    EXPECT_EQ(d.stats.produced(), e.record.newSize);
    // Every byte of the data is accounted for: the head, the table, the
    // segments' headers and parts, the terminator.
    uint64_t table = EXT_HEADER_SIZE + 1;
    for (size_t k = d.kind == EXT_DELTA ? 1 : 0; k < d.sources.size(); k++) table += 1 + d.sources[k].name.size() + 4;
    EXPECT_EQ(table + (d.segments + 1) * DELTA_SEGMENT_HEADER_SIZE + d.stats.controlBytes + d.stats.diffBytes +
                  d.stats.literalBytes,
              e.dataSize);
    uint64_t taken = 0;
    for (const builder::DeltaSourceUse& s : d.sources) taken += s.copied + s.added;
    EXPECT_EQ(taken, d.stats.copied + d.stats.added);
    if (d.kind == EXT_DELTA) {
      ASSERT_EQ(d.sources.size(), 2u);
      EXPECT_EQ(d.sources[0].name, "");
      EXPECT_EQ(d.sources[0].size, e.record.oldSize);
      EXPECT_EQ(d.sources[1].name, "lib\\y.js");
      EXPECT_GE(d.sources[1].copied + d.sources[1].added, 10000u);
    } else {
      EXPECT_EQ(d.kind, EXT_DELTA_ADD);
      EXPECT_EQ(d.sources[0].name, "lib\\x.js");
      EXPECT_EQ(d.sources[0].copied, 30000u);
      EXPECT_EQ(d.stats.inserted, 9u);
    }
  }
  EXPECT_EQ(listed, 2u);
  std::string text = builder::inspect_text(u);
  EXPECT_NE(text.find("     source 1 lib\\y.js, 30000 bytes: copied "), std::string::npos) << text;
  EXPECT_NE(text.find("     source 0 lib\\x.js, 40000 bytes: copied 30000, added 0"), std::string::npos) << text;
  std::string json = builder::inspect_json(u);
  EXPECT_NE(json.find("\"sources\": [{\"name\": null, \"size\": 40000"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"name\": \"lib\\\\x.js\", \"size\": 40000, \"copied\": 30000, \"added\": 0}"),
            std::string::npos)
      << json;
  if (access("/usr/bin/python3", X_OK) == 0) {
    harness::write_file(dir / "listing.json", json);
    RunResult check = trees::run_command(
        {"/usr/bin/python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", dir / "listing.json"}, "/");
    EXPECT_EQ(check.status, 0) << check.err;
  }
}

// Backups of every updated file, delta entries' too (B.DLL, whose halves
// trade places).
TEST(RoundTrip, BackupsKeepTheOldVersions) {
  TempDir dir;
  std::string a = random_bytes(9000, 1), readme = text(20, 2), b = random_bytes(40000, 5);
  std::string swapped = b.substr(20000) + b.substr(0, 20000);
  write_pair(dir, {{"A.EXE", a}, {"README", readme}, {"B.DLL", b}},
             {{"A.EXE", edited(a, 3)}, {"README", edited(readme, 4)}, {"B.DLL", swapped}});
  ASSERT_EQ(build(dir, {"--backup-suffix", ".old"}).status, 0);
  trees::copy_tree(dir / "old", dir / "install");
  RunResult r = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(r.status, 0) << r.err;
  auto files = harness::tree(dir / "install");
  auto expected = harness::tree(dir / "new");
  expected["A.old"] = a;
  expected["README.old"] = readme;
  expected["B.old"] = b;
  EXPECT_EQ(files, expected);
  EXPECT_EQ(deltas_of(dir / "update", EXT_DELTA).count("B.DLL"), 1u);
}

TEST(RoundTrip, TheSameTreesGiveTheSameBytes) {
  TempDir dir;
  std::string a = text(80, 1), b = random_bytes(20000, 2);
  write_pair(dir, {{"z/a.txt", a}, {"b.bin", b}, {"gone/x", "x"}, {"m.txt", text(30, 3)}},
             {{"z/a.txt", edited(a, 4)}, {"b.bin", edited(b, 5)}, {"new/y", "y"}, {"moved.txt", text(30, 3)}});
  ASSERT_EQ(build(dir).status, 0);
  std::string first = harness::read_file(dir / "update");
  ASSERT_EQ(build(dir, {"--force"}).status, 0);
  EXPECT_TRUE(first == harness::read_file(dir / "update"));
}

// The entries are diffed on several threads and written in the plan's
// order: the update, the verbose lines and the counts are the same whatever
// the number of threads, on a tree whose deltas copy from files the update
// leaves alone and from the new versions that earlier entries write, with
// renames, added files made from old ones, adds, deletes and many small
// changes between them.
TEST(RoundTrip, TheThreadsChangeNoByte) {
  std::string common = random_bytes(30000, 61), shared = random_bytes(20000, 62), js = text(200, 63);
  Layout oldLayout = {{"lib/common.js", common},
                      {"app/main.js", text(300, 64)},
                      {"dist/a-dev.js", shared + text(20, 65)},
                      {"dist/a-prod.js", shared + text(20, 66)},
                      {"lib/helpers.js", js},
                      {"gone/old.txt", "old"}};
  Layout newLayout = oldLayout;
  newLayout.erase("gone/old.txt");
  newLayout.erase("lib/helpers.js");
  newLayout["app/main.js"] = text(150, 64) + common.substr(0, 20000) + text(300, 64).substr(4000);
  std::string added = random_bytes(15000, 67);
  newLayout["dist/a-dev.js"] = shared + added + text(20, 65);
  newLayout["dist/a-prod.js"] = shared + added + text(20, 66);
  newLayout["lib/textutil.js"] = edited(js, 68);                  // renamed and edited
  newLayout["vendor/copy.js"] = common.substr(5000, 20000) + "x";  // added, made from an old file
  newLayout["vendor/fresh.bin"] = random_bytes(9000, 69);          // added whole
  for (uint32_t k = 0; k < 24; k++) {
    std::string name = "many/f" + std::to_string(k) + (k % 2 ? ".js" : ".txt");
    oldLayout[name] = text(40 + k, 100 + k);
    newLayout[name] = edited(oldLayout[name], 200 + k);
  }
  // Enough files left alone that the index of the old files is made on
  // several threads, and two of them, far apart in it, holding the same
  // bytes: the delta that copies them must name the same one.
  for (uint32_t k = 0; k < 520; k++) oldLayout["keep/k" + std::to_string(k)] = newLayout["keep/k" + std::to_string(k)] = random_bytes(300, 1000 + k);
  std::string dup = random_bytes(6000, 70);
  oldLayout["keep/dup-a"] = newLayout["keep/dup-a"] = dup + text(10, 71);
  oldLayout["keep/dup-b"] = newLayout["keep/dup-b"] = dup + random_bytes(60000, 72);
  oldLayout["app/uses-dup.js"] = text(100, 73);
  newLayout["app/uses-dup.js"] = text(100, 73) + dup;
  round_trip("on four threads", oldLayout, newLayout, {"--threads", "4"});

  TempDir dir;
  write_pair(dir, oldLayout, newLayout);
  std::string first, firstLines;
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(threads);
    RunResult b = build(dir, {"-f", "-v", "--threads", threads});
    ASSERT_EQ(b.status, 0) << b.err;
    std::string bytes = harness::read_file(dir / "update");
    if (first.empty()) {
      first = bytes;
      firstLines = b.err;
      // The fixture has what it is meant to: deltas with other sources and
      // an added file made from an old one.
      EXPECT_NE(b.err.find("rename  lib\\helpers.js -> lib\\textutil.js"), std::string::npos) << b.err;
      EXPECT_EQ(deltas_of(dir / "update", EXT_DELTA_ADD).count("vendor\\copy.js"), 1u);
      unsigned others = 0;
      for (const auto& [name, data] : deltas_of(dir / "update", EXT_DELTA))
        others += data.find("lib\\common.js") != std::string::npos || data.find("dist\\a-") != std::string::npos ||
                  data.find("keep\\dup-") != std::string::npos;
      EXPECT_GE(others, 3u);
      continue;
    }
    EXPECT_TRUE(bytes == first);
    EXPECT_EQ(b.err, firstLines);
  }
}

TEST(RoundTrip, IdenticalTreesGiveAnEmptyPackage) {
  TempDir dir;
  Layout layout = {{"a.txt", "same"}, {"d/", ""}};
  write_pair(dir, layout, layout);
  // Directories carry their exact times too: the same in both trees.
  for (const char* d : {"old/d", "new/d", "old", "new"}) trees::set_mtime(dir / d, OLD_TIME);
  std::vector<std::string> argv = {trees::builder_path(), dir / "old", dir / "new", "-o", dir / "update"};
  RunResult b = trees::run_command(argv, dir.path());
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("parvane-build: warning: the trees hold the same files"), std::string::npos) << b.err;
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  EXPECT_EQ(u.header.entryCount, 0);
  trees::copy_tree(dir / "old", dir / "install");
  RunResult r = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, harness::run_start().report(0, 0, 0, 0, 0, 0).bytes);
}

TEST(RoundTrip, Examples) {
  // The demo's trees, as they are in the repository.
  std::string examples = std::string(PARVANE_SOURCE_DIR) + "/examples";
  TempDir dir;
  trees::copy_tree(examples + "/old", dir / "old");
  trees::copy_tree(examples + "/new", dir / "new");
  // Files equal in both keep the old time (an identical file has no entry).
  auto oldTree = harness::tree(dir / "old");
  auto oldTimes = trees::file_times(dir / "old");
  for (const auto& [path, content] : harness::tree(dir / "new"))
    if (oldTree.count(path) && oldTree[path] == content && path.back() != '/')
      trees::set_mtime(dir / ("new/" + path), oldTimes[path]);
  ASSERT_EQ(build(dir).status, 0);
  trees::copy_tree(dir / "old", dir / "install");
  RunResult r = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "new"));
  EXPECT_EQ(stamps(dir / "install"), stamps(dir / "new"));
  RunResult again = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(again.err.find(harness::MESSAGES[32]), std::string::npos) << again.err;
  EXPECT_EQ(count_of(again.err, harness::MESSAGES[21]), 0u) << again.err;
  EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "new"));
}

}  // namespace
