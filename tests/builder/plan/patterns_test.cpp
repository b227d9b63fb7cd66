// Path patterns with rsync's rules: a table of patterns and paths, and the
// same patterns given to rsync --exclude on one tree, whose copy must hold
// exactly what the builder's scan keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "builder/plan/patterns.h"
#include "builder/plan/tree.h"
#include "harness.h"
#include "trees.h"

using harness::TempDir;

namespace {

// One row: a pattern, a path relative to the top without a leading '/', whether that path is a
// directory, and the expected answer. The directory flag matters because a pattern such as dev/
// covers dev as a directory but not as a file.
struct Case {
  const char* pattern;
  const char* path;
  bool directory;
  bool covered;
};

// Expectations are about coverage, not just a match of the path itself: a path is also covered
// when a directory above it matches. So dev/ covers the plain file dev/null, since its parent can
// only be a directory.
TEST(PathPatterns, EachFormOnATableOfPaths) {
  const Case cases[] = {
      // A name alone matches that name in any directory, never a part of one.
      {"core", "core", false, true},
      {"core", "var/core", false, true},
      {"core", "var/core.1", false, false},
      {"core", "score", false, false},
      // * and ? stay within a name.
      {"*.log", "var/log/syslog.log", false, true},
      {"*.log", "a.log/b", false, true},  // below a matching directory
      {"*.log", "var/log", true, false},
      {"v?r", "var", true, true},
      {"v?r", "v/r", true, false},
      {"var/*", "var/log/syslog", false, true},  // var/log matches, and covers what is below
      {"var/*.txt", "x/var/a.txt", false, true},  // the last components, unanchored
      {"var/*.txt", "var/a/b.txt", false, false},
      // ** crosses names.
      {"**/cache", "var/cache", true, true},
      {"**/cache", "cache", true, false},  // "**/" needs a directory in front
      {"etc/**", "etc/ssh/ssh_config", false, true},
      {"etc/**", "etc", true, false},
      {"etc/**", "x/etc/a", false, true},
      {"**.bak", "a/b/c.bak", false, true},
      // A leading / anchors at the top.
      {"/proc/", "proc", true, true},
      {"/proc/", "proc/1/status", false, true},
      {"/proc/", "chroot/proc", true, false},
      {"/var/lib/apt/lists/", "var/lib/apt/lists/partial/x", false, true},
      {"/etc", "x/etc", true, false},
      // A trailing / matches directories only.
      {"dev/", "dev", true, true},
      {"dev/", "dev", false, false},
      {"dev/", "lib/dev", true, true},
      {"dev/", "dev/null", false, true},
      // dir/*** is the directory and what is below it.
      {"run/***", "run", true, true},
      {"run/***", "run/lock", false, true},
      {"run/***", "running", true, false},
      // Sets, their ranges, classes and complements; never a '/'.
      {"[abc].txt", "b.txt", false, true},
      {"[abc].txt", "d.txt", false, false},
      {"[!abc].txt", "d.txt", false, true},
      {"[^abc].txt", "a.txt", false, false},
      {"file[0-9]", "file7", false, true},
      {"file[0-9]", "filex", false, false},
      {"[[:digit:]]*", "9lives", false, true},
      {"[[:upper:]]*", "lower", false, false},
      {"[]]x", "]x", false, true},
      {"a[/]b", "a/b", false, false},
      {"[unclosed", "[unclosed", false, true},
      // A backslash takes the next character as it is.
      {"\\*", "*", false, true},
      {"\\*", "x", false, false},
  };
  // Each row gets its own PathPatterns, or a pattern from an earlier row could cover a later path
  // and hide a failure.
  for (const Case& c : cases) {
    builder::PathPatterns p;
    std::string error;
    // Each pattern in the table must be accepted, "[unclosed" too: a set that never closes is no
    // error, but is taken as plain characters.
    ASSERT_TRUE(p.add(c.pattern, &error)) << c.pattern << ": " << error;
    EXPECT_EQ(p.covers(c.path, c.directory), c.covered)
        << c.pattern << " on " << c.path << (c.directory ? " (a directory)" : "");
  }
}

TEST(PathPatterns, EmptyPatternsAndFilesOfPatterns) {
  builder::PathPatterns p;
  std::string error;
  // With the slashes taken away nothing is left to match, so all three are refused with the same
  // message.
  for (const char* empty : {"", "/", "//"}) {
    EXPECT_FALSE(p.add(empty, &error)) << '"' << empty << '"';
    EXPECT_NE(error.find("names no file"), std::string::npos) << error;
  }
  TempDir dir;
  // Five kinds of line in one file: comments with # and with ;, an empty line, a line ending in CR
  // LF, and plain patterns. Three patterns remain: var/log/, *.cache and /tmp/.
  harness::write_file(dir / "list", "# the logs\nvar/log/\n\n; and the caches\r\n*.cache\r\n/tmp/\n");
  ASSERT_TRUE(p.add_from_file(dir / "list", &error)) << error;
  // The same object refused three patterns above, so a count of 3 also shows that a refused
  // pattern leaves nothing behind.
  ASSERT_EQ(p.list().size(), 3u);
  // An exact comparison, as a carriage return left at the end would keep the pattern from matching
  // home/x.cache.
  EXPECT_EQ(p.list()[1].text, "*.cache");
  EXPECT_TRUE(p.covers("var/log/syslog", false));
  EXPECT_TRUE(p.covers("home/x.cache", false));
  // /tmp/ is anchored at the top, so a tmp directory below home is not covered.
  EXPECT_FALSE(p.covers("home/tmp", true));
  // The first line is a good pattern, so the error must name the second, not merely the file.
  harness::write_file(dir / "bad", "ok\n/\n");
  EXPECT_FALSE(p.add_from_file(dir / "bad", &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_FALSE(p.add_from_file(dir / "missing", &error));
  EXPECT_NE(error.find("missing: cannot read"), std::string::npos) << error;
}

// Every path below root, directories with a trailing '/'.
std::set<std::string> listing(const std::string& root) {
  // The trailing '/' keeps a directory distinct from a file of the same name, and a set makes the
  // order of the walk irrelevant.
  std::set<std::string> out;
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
    out.insert(S_ISDIR(st.st_mode) ? rel + "/" : rel);
  });
  return out;
}

TEST(PathPatterns, TheScanLeavesOutWhatRsyncLeavesOut) {
  if (access("/usr/bin/rsync", X_OK) != 0) GTEST_SKIP() << "rsync is not installed (apt-get install rsync)";
  TempDir dir;
  mkdir((dir / "tree").c_str(), 0755);
  // Near misses are placed on purpose: running beside run/, srv/dev beside the top dev/, home/log
  // as a file where var/log is a directory, and file2.txt beside file1.
  trees::write_tree(dir / "tree", {{"etc/ssh/ssh_config", "a"},
                                   {"etc/sudoers.d/README", "b"},
                                   {"etc/app.conf", "c"},
                                   {"var/log/apt/history.log", "d"},
                                   {"var/log/syslog", "e"},
                                   {"var/cache/apt/pkgcache.bin", "f"},
                                   {"var/lib/apt/lists/deb_Release", "g"},
                                   {"var/lib/dpkg/status", "h"},
                                   {"home/log", "i"},
                                   {"home/cache/x.bak", "j"},
                                   {"proc/", ""},
                                   {"dev/", ""},
                                   {"srv/dev/file1", "k"},
                                   {"srv/dev/file2.txt", "l"},
                                   {"run/lock/", ""},
                                   {"running", "m"}});
  // Each set is a separate run. With "/dev/" and "log", for example, dev/ goes but srv/dev/ stays,
  // and both the file home/log and the directory var/log/ go. A pattern may also match nothing
  // here, as sys/ does.
  const std::vector<std::vector<std::string>> sets = {
      {"var/log/", "var/cache/", "var/lib/apt/lists/", "proc/", "sys/", "dev/"},
      {"/dev/", "log"},
      {"*.log", "**/cache", "file[0-9]"},
      {"etc/**", "/var/lib/*/lists"},
      {"run/***", "?ome", "*.[bt][ax][kt]"},
      {"/var/**/apt", "srv/*/", "[!a-z]*"},
  };
  for (const auto& set : sets) {
    std::string shown;
    builder::PathPatterns p;
    std::vector<std::string> argv = {"/usr/bin/rsync", "-a"};
    for (const std::string& pattern : set) {
      std::string error;
      ASSERT_TRUE(p.add(pattern, &error)) << error;
      // The same string goes to both sides, so any difference in the result comes from how it is
      // read.
      argv.push_back("--exclude=" + pattern);
      shown += " " + pattern;
    }
    const std::string copy = dir / "copy";
    // rsync without --delete keeps what is already at the destination, so files copied for the
    // previous set would otherwise show up as kept.
    harness::run_command({"/bin/rm", "-rf", copy}, "/");
    // The '/' after tree makes rsync copy its contents rather than the directory itself. Anchored
    // patterns then start at the same top as in the scan, and the paths in the copy compare
    // directly.
    argv.insert(argv.end(), {dir / "tree/", copy + "/"});
    harness::RunResult r = harness::run_command(argv, "/");
    ASSERT_EQ(r.status, 0) << r.err;
    builder::Tree t;
    builder::Diagnostics diag;
    ASSERT_TRUE(builder::scan_tree(dir / "tree", false, &t, &diag, builder::PackageForm::Extended, false, false, false, &p));
    std::set<std::string> scanned;
    // Directories get the same trailing '/' as in listing, so the two sets can be compared as they
    // are.
    for (const builder::TreeNode& n : t.nodes) scanned.insert(n.kind == builder::NodeKind::Directory ? n.path + "/" : n.path);
    EXPECT_EQ(scanned, listing(copy)) << "--exclude" << shown;
  }
}

}  // namespace
