// Hard links and sparse files through the real programs: parvane-build makes
// an update from an OLD and a NEW tree, the shipped engine runs it in a copy
// of OLD, and the copy must then hold NEW's content, NEW's groups of names
// that share a file (and their link counts), whatever groups the copy had,
// and no more blocks than NEW's files hold, one block per hole aside. A
// second run changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "builder/inspect/inspect.h"
#include "harness.h"
#include "package/names.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;

namespace {

struct stat stat_of(const std::string& path) {
  struct stat st{};
  lstat(path.c_str(), &st);
  return st;
}

// Gives each file below root its second name: {name, second name}.
void ln_all(const std::string& root, const std::vector<std::pair<std::string, std::string>>& links) {
  for (const auto& [from, to] : links)
    ASSERT_EQ(link((root + "/" + from).c_str(), (root + "/" + to).c_str()), 0) << from << " -> " << to;
}

// The regular files below root: content, and the names of each file, as the
// set of name sets (the groups) and each name's link count. The old
// versions the undo folder keeps are names of their files too, which the
// count leaves out: a file the update left in place that the folder also
// keeps has one name more there.
struct Files {
  std::map<std::string, std::string> content;
  std::set<std::set<std::string>> groups;
  std::map<std::string, nlink_t> links;
  std::map<std::string, mode_t> modes;  // a name copied apart keeps its file's
};
Files files_of(const std::string& root) {
  Files f;
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> byFile;
  std::map<std::pair<dev_t, ino_t>, nlink_t> kept;
  harness::for_each_entry(root + "/" + UNDO_FOLDER, [&](const std::string&, const struct stat& st) {
    if (S_ISREG(st.st_mode)) kept[{st.st_dev, st.st_ino}]++;
  });
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    f.content[rel] = harness::read_file(root + "/" + rel);
    byFile[{st.st_dev, st.st_ino}].insert(rel);
    f.links[rel] = st.st_nlink - kept[{st.st_dev, st.st_ino}];
    f.modes[rel] = st.st_mode & 07777;
  });
  for (const auto& [id, names] : byFile) f.groups.insert(names);
  return f;
}

std::string group_text(const std::set<std::set<std::string>>& groups) {
  std::string s;
  for (const auto& g : groups) {
    s += "{";
    for (const std::string& n : g) s += " " + n;
    s += " } ";
  }
  return s;
}

// The holes of a file, as SEEK_HOLE and SEEK_DATA find them.
unsigned holes_of(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const off_t size = lseek(fd, 0, SEEK_END);
  unsigned holes = 0;
  for (off_t at = 0; at < size;) {
    const off_t hole = lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= size) break;
    holes++;
    const off_t data = lseek(fd, hole, SEEK_DATA);
    if (data < 0) break;
    at = data;
  }
  close(fd);
  return holes;
}

// A file of size bytes with data only at the given offsets (4 KiB each).
void write_sparse(const std::string& path, off_t size, const std::vector<off_t>& data, char fill) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  const std::string block(4096, fill);
  for (off_t at : data) ASSERT_EQ(pwrite(fd, block.data(), block.size(), at), ssize_t(block.size()));
  close(fd);
}

// Whether two files hold the same bytes, read a piece at a time (the files
// are large, and mostly zeros).
bool same_bytes(const std::string& a, const std::string& b) {
  const int x = open(a.c_str(), O_RDONLY | O_CLOEXEC), y = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> p(1 << 20), q(1 << 20);
  bool same = x >= 0 && y >= 0;
  for (ssize_t n = 1; same && n > 0;) {
    n = read(x, p.data(), p.size());
    same = n >= 0 && read(y, q.data(), q.size()) == n && std::memcmp(p.data(), q.data(), size_t(n)) == 0;
  }
  if (x >= 0) close(x);
  if (y >= 0) close(y);
  return same;
}

RunResult build(const TempDir& dir, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {trees::builder_path(), "--quiet", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {dir / "old", dir / "new", "-o", dir / "update"});
  return trees::run_command(argv, dir.path());
}

// Runs the update in install twice and compares it with NEW: content,
// groups and link counts after each run, and a second run finds everything
// up to date.
void apply_and_compare(const TempDir& dir, const std::string& install) {
  const Files expected = files_of(dir / "new");
  RunResult first = harness::run_program(dir / "update", install);
  ASSERT_EQ(first.status, 0) << first.err;
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    const Files got = files_of(install);
    EXPECT_EQ(got.content, expected.content);
    EXPECT_EQ(got.groups, expected.groups) << "got " << group_text(got.groups) << "\nwanted "
                                           << group_text(expected.groups);
    EXPECT_EQ(got.links, expected.links);
    EXPECT_EQ(got.modes, expected.modes);
    if (run == 1) break;
    RunResult second = harness::run_program(dir / "update", install);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err.find(harness::MESSAGES[MSG_SUCCESSFUL]), std::string::npos) << second.err;
  }
}

// Every form a group takes between two trees: groups of 2 and 3 names made,
// one across directories, a group one of whose names is updated, one whose
// content changes under every name, a group the new tree splits, one it
// forms of two files alike, one that stays, a name that leaves its group.
// The installation is a copy of OLD that keeps its groups, and one that
// has none (a copy made without them).
TEST(HardLinks, TheNewTreesGroupsWhateverTheInstallationHad) {
  TempDir dir;
  const std::string o = dir / "old", n = dir / "new";
  for (const std::string& t : {o, n}) {
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t + "/d").c_str(), 0755), 0);
  }
  trees::write_tree(o, {{"split/a", "split\n"}, {"joined1", "alike\n"}, {"joined2", "alike\n"},
                        {"upd1", "version 1\n"}, {"stays1", "stays\n"}, {"leaves1", "leaves\n"},
                        {"one", "one name updated\n"}});
  ln_all(o, {{"split/a", "split/b"}, {"split/a", "split/c"}, {"upd1", "d/upd2"}, {"stays1", "stays2"},
             {"leaves1", "leaves2"}, {"one", "one-other"}});
  trees::copy_tree(o + "/stays1", n + "/stays1");
  ASSERT_EQ(mkdir((n + "/split").c_str(), 0755), 0);
  for (const char* name : {"a", "b"}) trees::copy_tree(o + "/split/a", n + "/split/" + name);
  trees::write_tree(n, {{"pair1", "pair\n"}, {"trio1", "trio\n"}, {"joined1", "alike\n"}, {"upd1", "version 2\n"},
                        {"leaves1", "leaves\n"}, {"leaves2", "leaves\n"}, {"one", "one name updated, now\n"},
                        {"one-other", "one name updated\n"}});
  ln_all(n, {{"pair1", "pair2"}, {"trio1", "trio2"}, {"trio1", "d/trio3"}, {"joined1", "joined2"},
             {"upd1", "d/upd2"}, {"stays1", "stays2"},
             {"split/b", "split/c"},       // a leaves the group, b and c stay one file
             {"leaves1", "d/leaves3"}});  // leaves2 leaves, d/leaves3 joins
  RunResult b = build(dir);
  ASSERT_EQ(b.status, 0) << b.err;

  trees::copy_tree(o, dir / "keeps");
  const Files before = files_of(dir / "keeps");
  apply_and_compare(dir, dir / "keeps");
  // The undo gives the old groups back: the names linked are taken away
  // again and the files they replaced put back.
  RunResult undone = trees::run_command({dir / "update", "--undo"}, dir / "keeps");
  EXPECT_EQ(undone.status, 0) << undone.err;
  const Files after = files_of(dir / "keeps");
  EXPECT_EQ(after.content, before.content);
  EXPECT_EQ(after.groups, before.groups) << "got " << group_text(after.groups) << "\nwanted "
                                         << group_text(before.groups);
  // A copy without groups ends with NEW's groups too; only stays1 and
  // stays2, whose group the update leaves as it is, are one file there too.
  ASSERT_EQ(mkdir((dir / "none").c_str(), 0755), 0);
  harness::for_each_entry(o, [&](const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) mkdir((dir / ("none/" + rel)).c_str(), 0755);
    else harness::write_file(dir / ("none/" + rel), harness::read_file(o + "/" + rel));
  });
  ASSERT_EQ(unlink((dir / "none/stays2").c_str()), 0);
  ln_all(dir / "none", {{"stays1", "stays2"}});
  apply_and_compare(dir, dir / "none");

  // The content of each group travels once.
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  const builder::EntryKinds k = builder::entry_kinds(u);
  EXPECT_EQ(k.adds, 2u);     // pair1, trio's first name
  EXPECT_EQ(k.updates, 2u);  // upd1, one
  EXPECT_EQ(k.separated, 2u);  // split/b (with c), leaves2
  EXPECT_EQ(k.linkGroups, 6u);
  const std::string summary = builder::inspect_text(u);
  EXPECT_NE(summary.find("hard links (to 6 files)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("2 names made files of their own"), std::string::npos) << summary;

  // --compat carries every name as a file of its own, and says so.
  RunResult compat = build(dir, {"--compat"});
  ASSERT_EQ(compat.status, 0) << compat.err;
  EXPECT_NE(compat.err.find("several names (hard links)"), std::string::npos) << compat.err;
}

// A file with holes, added and updated, is written with holes where NEW has
// them, and one of zeros without holes is written whole. The large file
// goes in an update of its own: built beside the others it took the
// sanitizer build's builder three times as long.
TEST(HardLinks, HolesWhereTheNewTreeHasThem) {
  TempDir probe;
  write_sparse(probe / "probe", 1 << 20, {0}, 'p');
  if (stat_of(probe / "probe").st_blocks * 512 >= (1 << 20) || holes_of(probe / "probe") == 0)
    GTEST_SKIP() << "the file system of the temporary directory keeps no holes";
  const struct {
    const char* what;
    std::function<void(const std::string& o, const std::string& n)> write;
    std::vector<const char*> names;
    uint64_t sparse;  // files the update writes with holes
  } cases[] = {
      {"64 MiB with 4 KiB of data, added",
       [](const std::string&, const std::string& n) { write_sparse(n + "/big.img", 64 << 20, {32 << 20}, 'd'); },
       {"big.img"}, 1},
      {"an update with holes, a file of zeros without",
       [](const std::string& o, const std::string& n) {
         write_sparse(o + "/disk.img", 256 << 10, {0}, 'o');
         write_sparse(n + "/disk.img", 256 << 10, {0, 128 << 10, (256 << 10) - 4096}, 'n');
         harness::write_file(n + "/zeros", std::string(64 << 10, '\0'));  // dense
       },
       {"disk.img", "zeros"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string o = dir / "old", n = dir / "new";
    ASSERT_EQ(mkdir(o.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(n.c_str(), 0755), 0);
    c.write(o, n);
    RunResult b = build(dir);
    ASSERT_EQ(b.status, 0) << b.err;
    trees::copy_tree(o, dir / "install");
    RunResult r = harness::run_program(dir / "update", dir / "install");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : c.names) {
      SCOPED_TRACE(name);
      const std::string want = n + "/" + name, got = dir / ("install/" + std::string(name));
      EXPECT_EQ(stat_of(got).st_size, stat_of(want).st_size);
      EXPECT_TRUE(same_bytes(got, want));
      EXPECT_LE(stat_of(got).st_blocks, stat_of(want).st_blocks + blkcnt_t(holes_of(want)) * 8);
      EXPECT_GE(stat_of(got).st_blocks + 8, stat_of(want).st_blocks);
    }
    builder::InspectedUpdate u;
    std::string error;
    ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
    EXPECT_EQ(builder::entry_kinds(u).sparseFiles, c.sparse);
  }
}

}  // namespace
