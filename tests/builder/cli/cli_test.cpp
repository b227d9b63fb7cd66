// The command line: every error names what is wrong, exits with 1 (2 for a
// wrong use of the command) and leaves no update behind, nor touches one
// that was already there; and the listing of `inspect`.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "builder/inspect/inspect.h"
#include "self_applying.h"
#include "package/extension.h"
#include "harness.h"
#include "lh5/encoder.h"
#include "oracles.h"
#include "tests/lh5/lzh_writer.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;

namespace {

constexpr const char* EARLIER = "an earlier file under the output's name";

struct ErrorCase {
  const char* what;
  std::function<void(const TempDir&)> setup;  // changes the trees old/, new/ or the file update
  // Before OLD_DIR NEW_DIR -o UPDATE; "@name" stands for the test
  // directory's name.
  std::vector<std::string> options;
  int status;
  std::string message;                        // expected in the error line
  bool standardCall = true;                   // false: options are the whole command line
};

void base_trees(const TempDir& dir) {
  trees::write_tree(dir / "old", {{"a.txt", "version one\n"}, {"keep/b.txt", "b"}});
  trees::write_tree(dir / "new", {{"a.txt", "version two\n"}, {"keep/b.txt", "b"}});
}

// Everything below root, by relative path: the kind of each entry, the
// content of regular files (the size of large ones), the target of links (a
// fifo is never opened).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
    std::string full = root + "/" + rel;
    if (S_ISREG(st.st_mode)) {
      out[rel] = st.st_size > 1 << 20 ? "large file of " + std::to_string(st.st_size) + " bytes"
                                      : "file " + harness::read_file(full);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = readlink(full.c_str(), buf, sizeof buf);
      out[rel] = "link " + std::string(buf, n > 0 ? size_t(n) : 0);
    } else {
      out[rel] = "mode " + std::to_string(st.st_mode & S_IFMT);
    }
  });
  return out;
}

TEST(Cli, ErrorsNameTheProblemAndWriteNothing) {
  const std::string longPath = std::string(60, 'd') + "/" + std::string(70, 'f');
  auto replace_output = [](const std::function<void(const std::string&)>& make) {
    return [make](const TempDir& d) {
      unlink((d / "update").c_str());
      make(d / "update");
    };
  };
  auto releases = [](const TempDir& d) {
    for (const char* r : {"rel/1.0/", "rel/1.1/", "other/1.0/"}) trees::write_tree(d.path(), {{r, ""}});
    trees::write_tree(d / "rel/1.0", {{"a.txt", "one"}});
    trees::write_tree(d / "rel/1.1", {{"a.txt", "one and a half"}});
    trees::write_tree(d / "other/1.0", {{"a.txt", "another one"}});
  };
  // A sparse file of 4 GiB, one byte past the largest size a record holds.
  auto huge_file = [](const TempDir& d) {
    ASSERT_EQ(truncate((harness::write_file(d / "new/huge", ""), d / "new/huge").c_str(), off_t(1) << 32), 0);
  };
  std::vector<ErrorCase> cases = {
      // What the format cannot carry, or the engine could not do.
      {"path over 127 bytes in a --compat package",
       [&](const TempDir& d) { trees::write_tree(d / "new", {{longPath, "x"}}); }, {"--compat"}, 1,
       longPath + ": the path is 131 bytes long; a --compat package carries at most 127 bytes"},
      {"backslash in a name", [](const TempDir& d) { harness::write_file(d / "new/a\\b", "x"); }, {}, 1,
       "new/a\\b: the name holds a backslash"},
      {"control character in a name", [](const TempDir& d) { harness::write_file(d / "new/a\tb", "x"); }, {}, 1,
       "the name holds a control character"},
      {"drive letter", [](const TempDir& d) { harness::write_file(d / "new/c:x", "x"); }, {}, 1,
       "new/c:x: the name begins with a drive letter"},
      {"symbolic link in a --compat package",
       [](const TempDir& d) { ASSERT_EQ(symlink("a.txt", (d / "new/link").c_str()), 0); }, {"--compat"}, 1,
       "new/link: a symbolic link, which a --compat package cannot carry (--skip-special leaves it out)"},
      {"fifo", [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "old/pipe").c_str(), 0644), 0); }, {}, 1,
       "old/pipe: a FIFO (named pipe), which an update cannot carry (--skip-special leaves it out)"},
      {"added file of 4 GiB",
       huge_file,
       {}, 1, "new/huge: an added file of 4294967296 bytes, which an update cannot carry yet: an added file is at most 4,294,967,295 bytes (4 GiB - 1)"},
      {"file of 4 GiB in a --compat package",
       huge_file,
       {"--compat"}, 1, "new/huge: a file of 4294967296 bytes, which a --compat package cannot carry: a file's size is at most 4,294,967,295 bytes (4 GiB - 1)"},
      {"names that differ only in case, both new, in a --compat package",
       [](const TempDir& d) { trees::write_tree(d / "new", {{"Readme", "1"}, {"README", "2"}}); }, {"--compat"}, 1,
       "only in case; the engine finds names without regard to case"},
      {"backup name taken in the old tree",
       [](const TempDir& d) { harness::write_file(d / "old/a.bak", "mine"); }, {"--backup-suffix", "bak"}, 1,
       "old/a.txt: its backup name a.bak is a name of the trees"},
      {"backup name taken in the new tree in another case, in a --compat package",
       [](const TempDir& d) { harness::write_file(d / "new/A.BAK", "mine"); }, {"--compat", "--backup-suffix", "bak"}, 1,
       "old/a.txt: its backup name a.bak is a name of the trees"},
      {"name other systems refuse, with --strict-names",
       [](const TempDir& d) { harness::write_file(d / "new/what?.txt", "x"); }, {"--strict-names"}, 1,
       "new/what?.txt: the name holds '?', which Windows and OS/2 refuse in names"},
      {"device name, with --strict-names", [](const TempDir& d) { trees::write_tree(d / "new", {{"keep/Con.log", "x"}}); },
       {"--strict-names"}, 1, "new/keep/Con.log: the name Con.log is a device name on Windows and OS/2"},
      // The settings.
      {"title too long", nullptr, {"--title", std::string(67, 't')}, 2, "the title is 67 bytes long; at most 66 fit"},
      {"title too long in bytes, not in characters", nullptr, {"--title", [] {
         std::string t;
         for (int k = 0; k < 34; k++) t += "\xc3\xa9";  // 34 characters, 68 bytes
         return t;
       }()},
       2, "the title is 68 bytes long; at most 66 fit"},
      {"title of two lines", nullptr, {"--title", "MyApp 2.1\nnow with more"}, 2,
       "the title must be a single line; it holds a line break"},
      {"title with a carriage return", nullptr, {"--title", "MyApp\r"}, 2, "the title must be a single line"},
      {"title with an escape", nullptr, {"--title", "MyApp \x1b[2J"}, 2, "the title holds a control character"},
      {"password too long",
       [](const TempDir& d) { harness::write_file(d / "pw", std::string(25, 'p') + "\n"); },
       {"--password-file", "@pw"}, 1, "the password is 25 bytes long; at most 24"},
      {"password file missing", nullptr, {"--password-file", "@pw"}, 1, "pw: cannot read"},
      {"empty password", [](const TempDir& d) { harness::write_file(d / "pw", "\n"); }, {"--password-file", "@pw"}, 1,
       "the password is empty"},
      {"engine missing", nullptr, {"--engine", "/nonexistent/engine"}, 1,
       "/nonexistent/engine: cannot read the engine"},
      {"engine that is another program", nullptr, {"--engine", "/bin/ls"}, 1,
       "/bin/ls: not a Parvane engine: it carries no engine mark"},
      {"engine that is no executable", [](const TempDir& d) { harness::write_file(d / "engine", "#!/bin/sh\n"); },
       {"--engine", "@engine"}, 1, "engine: not a Parvane engine: it is no ELF executable"},
      {"engine cut short",
       [](const TempDir& d) { harness::write_file(d / "engine", harness::read_file(harness::engine_path()).substr(0, 4096)); },
       {"--engine", "@engine"}, 1, "engine: the engine is cut short"},
      {"old tree missing", [](const TempDir& d) { rename((d / "old").c_str(), (d / "gone").c_str()); }, {}, 1,
       "old: No such file or directory"},
      // The output.
      {"output exists, no -f", nullptr, {"@old", "@new", "-o", "@update"}, 1, "update: exists; give -f to replace it",
       false},
      {"output is a fifo, even with -f", replace_output([](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }),
       {}, 1, "update: is not a regular file, which an update never replaces"},
      {"output is a symbolic link, even with -f",
       replace_output([](const std::string& p) { ASSERT_EQ(symlink("old/a.txt", p.c_str()), 0); }), {}, 1,
       "update: is a symbolic link, which an update never replaces"},
      {"output is a dangling symbolic link",
       replace_output([](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }), {}, 1,
       "update: is a symbolic link"},
      {"output directory missing", nullptr, {"@old", "@new", "-o", "@nodir/update"}, 1,
       "nodir/update: the directory for the update does not exist", false},
      {"both -o and -c", nullptr, {"@old", "@new", "-o", "@other", "-c"}, 2, "give -o or -c, not both", false},
      // Several releases.
      {"releases with the same name", releases, {"--from", "@rel/1.0", "--from", "@other/1.0", "@new", "-o", "@out"}, 1,
       "other/1.0 have the same name 1.0, so their updates would too", false},
      {"releases into a file", releases, {"--from", "@rel/1.0", "@new", "-o", "@update"}, 1, "update: is not a directory",
       false},
      {"releases over an earlier update, no -f",
       [&](const TempDir& d) {
         releases(d);
         trees::write_tree(d / "out", {{"1.1-to-new", EARLIER}});
       },
       {"--from", "@rel/1.0", "--from", "@rel/1.1", "@new", "-o", "@out"}, 1, "out/1.1-to-new: exists; give -f", false},
      {"releases over a fifo, even with -f",
       [&](const TempDir& d) {
         releases(d);
         trees::write_tree(d.path(), {{"out/", ""}});
         ASSERT_EQ(mkfifo((d / "out/manifest.json").c_str(), 0644), 0);
       },
       {"-f", "--from", "@rel/1.0", "@new", "-o", "@out"}, 1, "out/manifest.json: is not a regular file", false},
      {"releases to standard output", releases, {"--from", "@rel/1.0", "@new", "-o", "-"}, 2,
       "with --from, -o names a directory", false},
      {"releases and an OLD_DIR", releases, {"--from", "@rel/1.0", "@old", "@new", "-o", "@out"}, 2,
       "with --from, give only NEW_DIR", false},
      {"releases, one fails", [&](const TempDir& d) {
         releases(d);
         ASSERT_EQ(symlink("a.txt", (d / "rel/1.1/link").c_str()), 0);
       },
       {"--compat", "--from", "@rel/1.0", "--from", "@rel/1.1", "@new", "-o", "@out"}, 1, "rel/1.1/link: a symbolic link",
       false},
      // Wrong use.
      {"delete-backup without backups", nullptr, {"--delete-backup"}, 2, "--delete-backup needs --backup-suffix"},
      {"bad level", nullptr, {"--level", "0"}, 2, "--level takes 1 to 9"},
      {"bad jobs", nullptr, {"--jobs", "0"}, 2, "--jobs takes a number from 1 to 1024"},
      {"bad threads", nullptr, {"--threads", "2x"}, 2, "--threads takes a number from 1 to 1024, not '2x'"},
      {"unknown option", nullptr, {"--frobnicate"}, 2, "unknown option --frobnicate"},
      {"missing value", nullptr, {"@old", "@new", "-o", "@update", "--title"}, 2, "option --title needs a value", false},
      {"one tree only", nullptr, {"@old", "-o", "@update"}, 2, "give OLD_DIR and NEW_DIR", false},
      {"no output", nullptr, {"@old", "@new"}, 2, "give the update to write with -o UPDATE", false},
  };
  if (geteuid() != 0) {
    cases.push_back({"unreadable file", [](const TempDir& d) { chmod((d / "new/a.txt").c_str(), 0); }, {}, 1,
                     "new/a.txt: cannot read the file"});
  } else {
    cases.push_back({"output is a device, even with -f",
                     replace_output([](const std::string& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }),
                     {}, 1, "update: is not a regular file, which an update never replaces"});
  }
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    mkdir((dir / "old").c_str(), 0755);
    mkdir((dir / "new").c_str(), 0755);
    base_trees(dir);
    harness::write_file(dir / "update", EARLIER);
    if (c.setup) c.setup(dir);
    std::vector<std::string> argv = {trees::builder_path()};
    for (const std::string& o : c.options) argv.push_back(o.size() > 1 && o[0] == '@' ? dir / o.substr(1) : o);
    // -f: even where replacing is allowed, a build that fails replaces
    // nothing.
    if (c.standardCall) argv.insert(argv.end(), {"-f", dir / "old", dir / "new", "-o", dir / "update"});
    auto before = snapshot(dir.path());
    RunResult r = trees::run_command(argv, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("parvane-build: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Nothing written, replaced or left behind, anywhere in the directory.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(Cli, OutputInsideATreeOrADirectory) {
  TempDir dir;
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
  base_trees(dir);
  for (const std::string& out : {dir / "new/update", dir / "keep"}) {
    if (out == dir / "keep") mkdir(out.c_str(), 0755);
    RunResult r = trees::run_command({trees::builder_path(), dir / "old", dir / "new", "-o", out}, dir.path());
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(r.err.find(out == dir / "keep" ? "is a directory" : "would be written inside"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(harness::exists(dir / "new/update"));
}

// --skip-special leaves out special files, and with --compat links too; a
// --compat package holds the base format's entries alone.
TEST(Cli, SkipSpecialLeavesSpecialFilesOutWithAWarning) {
  TempDir dir;
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
  base_trees(dir);
  ASSERT_EQ(symlink("a.txt", (dir / "new/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "new/pipe").c_str(), 0644), 0);
  RunResult r = trees::run_command({trees::builder_path(), "--skip-special", "--compat", dir / "old",
                                    dir / "new", "-o", dir / "update"},
                                   dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("parvane-build: warning: " + dir / "new/link: a symbolic link, left out"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("parvane-build: warning: " + dir / "new/pipe: a FIFO (named pipe), left out"),
            std::string::npos)
      << r.err;
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  ASSERT_EQ(u.entries.size(), 1u);
  EXPECT_EQ(u.entries[0].record.newName, "a.txt");
  EXPECT_FALSE(u.digest.present);
  EXPECT_EQ(u.digest.problem, "");

  // Without --compat the link is carried and the FIFO still left out.
  r = trees::run_command(
      {trees::builder_path(), "-f", "--skip-special", dir / "old", dir / "new", "-o", dir / "update"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("new/link"), std::string::npos) << r.err;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  EXPECT_TRUE(u.digest.intact);
  bool link = false;
  for (const auto& e : u.entries)
    link = link || (e.record.type == ENT_EXTENSION && std::string(e.record.newName) == "link");
  EXPECT_TRUE(link);
}

// A tree that is not there stops the build before either tree is read: a
// FIFO in the other tree, which its scan would call an error, is never
// looked at. Alone, the FIFO is found.
TEST(Cli, AMissingTreeStopsTheBuildBeforeEitherIsRead) {
  TempDir dir;
  base_trees(dir);
  ASSERT_EQ(mkfifo((dir / "new/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir / "old/pipe").c_str(), 0644), 0);
  harness::write_file(dir / "file", "not a directory");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;  // expected; no other error line
  } cases[] = {
      {"OLD missing", {dir / "missing", dir / "new", "-o", dir / "update"}, dir / "missing: No such file or directory"},
      {"NEW missing", {dir / "old", dir / "missing", "-o", dir / "update"}, dir / "missing: No such file or directory"},
      {"OLD a file", {dir / "file", dir / "new", "-o", dir / "update"}, dir / "file: not a directory"},
      {"a --from release missing",
       {"--from", dir / "old", "--from", dir / "missing", dir / "new", "-o", dir / "out"},
       dir / "missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {trees::builder_path(), "-q"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = trees::run_command(argv, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "parvane-build: error: " + c.error + "\n");
    EXPECT_FALSE(harness::exists(dir / "update"));
    EXPECT_FALSE(harness::exists(dir / "out"));
  }
  RunResult r = trees::run_command({trees::builder_path(), "-q", dir / "old", dir / "new", "-o", dir / "update"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir / "new/pipe: a FIFO"), std::string::npos) << r.err;
}

// Directories that every user may write are warned about (the update gives
// them their mode), the sticky ones too; not the root, whose mode an update
// never changes, and not with --compat, which carries no modes.
TEST(Cli, WorldWritableDirectoriesAreWarnedAbout) {
  TempDir dir;
  base_trees(dir);
  trees::write_tree(dir / "new", {{"pub/", ""}, {"spool/", ""}, {"private/", ""}, {"keep/open/", ""}});
  chmod((dir / "new/pub").c_str(), 0777);
  chmod((dir / "new/spool").c_str(), 01777);
  chmod((dir / "new/private").c_str(), 0750);
  chmod((dir / "new/keep/open").c_str(), 0757);
  chmod((dir / "new").c_str(), 0777);
  RunResult r = trees::run_command({trees::builder_path(), "-q", dir / "old", dir / "new", "-o", dir / "update"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string what = ": a directory that every user may write (mode ";
  for (const char* d : {"pub", "spool", "keep/open"})
    EXPECT_NE(r.err.find("parvane-build: warning: " + dir / "new/" + d + what), std::string::npos) << d << ": " << r.err;
  EXPECT_NE(r.err.find("new/spool" + what + "1777), which the update gives it"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("private"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(dir / "new" + what), std::string::npos) << "the root: " << r.err;
  r = trees::run_command({trees::builder_path(), "-q", "-f", "--compat", dir / "old", dir / "new", "-o", dir / "update"},
                         dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(what), std::string::npos) << r.err;
}

// Names that Windows and OS/2 cannot use, and a name made beside one that
// differs from it in case only (which a file system without regard to case
// holds as one): a warning each by default, an error each with
// --strict-names, nothing with --no-portable-names, and the update is
// written but with --strict-names.
TEST(Cli, NoPortableNamesTurnsTheOtherSystemsNameWarningsOff) {
  TempDir dir;
  base_trees(dir);
  trees::write_tree(dir / "new", {{"ab|cd", "x"}, {"keep/nul.txt", "y"}, {"keep/B.txt", "z"}});
  const std::string pipe = dir / "new/ab|cd: the name holds '|'", device = dir / "new/keep/nul.txt: the name nul.txt",
                    cased = dir / "new/keep/B.txt: differs from " + dir / "new/keep/b.txt only in case";
  struct Case {
    const char* option;
    int status;
    const char* kind;  // of the lines about the names, "" for none
  } cases[] = {{"", 0, "warning"}, {"--strict-names", 1, "error"}, {"--no-portable-names", 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.option ? c.option : "no option");
    std::vector<std::string> argv = {trees::builder_path(), "-f", dir / "old", dir / "new", "-o", dir / "update"};
    if (*c.option) argv.insert(argv.begin() + 1, c.option);
    RunResult r = trees::run_command(argv, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& name : {pipe, device, cased}) {
      if (*c.kind) {
        EXPECT_NE(r.err.find("parvane-build: " + std::string(c.kind) + ": " + name), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.err.find(name), std::string::npos) << r.err;
      }
    }
    if (!*c.kind) {
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
  }
  RunResult both = trees::run_command({trees::builder_path(), "--strict-names", "--no-portable-names", dir / "old",
                                       dir / "new", "-o", dir / "update2"},
                                      dir.path());
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("give --strict-names or --no-portable-names, not both"), std::string::npos) << both.err;
}

// -o /dev/null builds the whole update and tells its size, exactly the size
// the same build gives a file, leaving no part file anywhere; other devices
// stay refused.
TEST(Cli, DevNullBuildsTheUpdateAndTellsItsSize) {
  TempDir dir;
  base_trees(dir);
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  const std::string env = "TMPDIR=" + dir / "tmp";
  RunResult file = trees::run_command({trees::builder_path(), dir / "old", dir / "new", "-o", dir / "update"}, dir.path());
  ASSERT_EQ(file.status, 0) << file.err;
  struct stat st;
  ASSERT_EQ(stat((dir / "update").c_str(), &st), 0);
  RunResult null = trees::run_command(
      {"/usr/bin/env", env, trees::builder_path(), dir / "old", dir / "new", "-o", "/dev/null"}, dir.path());
  ASSERT_EQ(null.status, 0) << null.err;
  EXPECT_NE(null.err.find("parvane-build: wrote an update of " + std::to_string(st.st_size) +
                          " bytes to /dev/null, which keeps nothing: "),
            std::string::npos)
      << null.err;
  EXPECT_EQ(snapshot(dir / "tmp").size(), 0u) << "a part file was left";
  struct stat devnull;
  ASSERT_EQ(stat("/dev/null", &devnull), 0);
  EXPECT_TRUE(S_ISCHR(devnull.st_mode)) << "/dev/null is still the null device";
  for (const char* device : {"/dev/zero", "/dev/full"}) {
    RunResult r = trees::run_command({trees::builder_path(), dir / "old", dir / "new", "-o", device}, dir.path());
    EXPECT_EQ(r.status, 1) << device;
    EXPECT_NE(r.err.find(std::string(device) + ": is not a regular file, which an update never replaces"),
              std::string::npos)
        << r.err;
  }
}

// A tree with another file system mounted below it (a tmpfs, /proc bound
// in): each mount point is named in a warning; with --one-file-system it
// is an empty directory of the update and nothing below it is read. Needs
// a mount namespace (root, or user namespaces) to mount anything.
TEST(Cli, MountPointsAreNamedAndOneFileSystemStaysOnOne) {
  TempDir dir;
  base_trees(dir);
  trees::write_tree(dir / "new", {{"mnt/", ""}, {"proc/", ""}});
  RunResult probe = trees::run_command({"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c",
                                        "mount -t tmpfs tmpfs \"$0\"", dir / "new/mnt"},
                                       dir.path());
  if (probe.status != 0)
    GTEST_SKIP() << "cannot mount in a new mount namespace (unshare -r -m, as root or with user namespaces): "
                 << probe.err;
  // In the namespace: a tmpfs on new/mnt with a file in it, /proc bound on
  // new/proc, then the builder.
  auto build = [&](const std::vector<std::string>& options, const std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c",
                                     "mount -t tmpfs tmpfs \"$0/new/mnt\" && echo inside > \"$0/new/mnt/inside.txt\" && "
                                     "mount --bind /proc \"$0/new/proc\" && exec \"$@\"",
                                     dir.path(), trees::builder_path(), "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {dir / "old", dir / "new", "-o", out});
    return trees::run_command(argv, dir.path());
  };
  auto names = [](const std::string& update) {
    builder::InspectedUpdate u;
    std::string error;
    std::set<std::string> out;
    EXPECT_TRUE(builder::inspect_update(update, &u, nullptr, &error)) << error;
    for (const auto& e : u.entries) out.insert(e.record.newName);
    return out;
  };
  RunResult one = build({"--one-file-system"}, dir / "one");
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* m : {"new/mnt", "new/proc"})
    EXPECT_NE(one.err.find("parvane-build: warning: " + dir / m +
                           ": a mount point (another file system): kept as an empty directory, nothing below it is "
                           "read (--one-file-system)"),
              std::string::npos)
        << one.err;
  std::set<std::string> made = names(dir / "one");
  EXPECT_TRUE(made.count("mnt") && made.count("proc")) << "the mount points, as directories";
  EXPECT_EQ(made.count("mnt\\inside.txt"), 0u);
  for (const std::string& n : made) EXPECT_NE(n.rfind("proc\\", 0), 0u) << n;
  // -x is the same option (each mount is a fresh tmpfs, with a time of its
  // own: the names are compared).
  RunResult x = build({"-x"}, dir / "x");
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(names(dir / "x"), made);

  // Without it the tmpfs is read, and said to be another file system; /proc
  // is left out of this build, whose errors would be about its files.
  std::vector<std::string> argv = {"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c",
                                   "mount -t tmpfs tmpfs \"$0/new/mnt\" && echo inside > \"$0/new/mnt/inside.txt\" && "
                                   "exec \"$@\"",
                                   dir.path(), trees::builder_path(), "-q", dir / "old", dir / "new", "-o", dir / "all"};
  RunResult all = trees::run_command(argv, dir.path());
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.err.find("parvane-build: warning: " + dir / "new/mnt" +
                         ": a mount point (another file system), read as part of the tree (--one-file-system leaves "
                         "out what lies below it)"),
            std::string::npos)
      << all.err;
  EXPECT_EQ(names(dir / "all").count("mnt\\inside.txt"), 1u);
}

TEST(Cli, HelpAndVersion) {
  RunResult help = trees::run_command({trees::builder_path(), "--help"}, "/");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: parvane-build [OPTIONS] OLD_DIR NEW_DIR -o UPDATE", 0), 0u) << help.out;
  RunResult version = trees::run_command({trees::builder_path(), "--version"}, "/");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "parvane-build 1.0.0\n");
  // The help ends with the version, and the default level it names is the
  // one a build without a level uses: the same bytes as with that level.
  ASSERT_GE(help.out.size(), version.out.size());
  EXPECT_EQ(help.out.substr(help.out.size() - version.out.size()), version.out);
  size_t at = help.out.find("(default ");
  ASSERT_NE(at, std::string::npos) << help.out;
  std::string level = help.out.substr(at + 9, 1);
  TempDir dir;
  base_trees(dir);
  for (const char* name : {"plain", "given"}) {
    std::vector<std::string> args = {trees::builder_path(), "-q", dir / "old", dir / "new", "-o", dir / name};
    if (std::string(name) == "given") args.insert(args.begin() + 1, "-" + level);
    RunResult r = trees::run_command(args, "/");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(harness::read_file(dir / "plain"), harness::read_file(dir / "given"));
}

TEST(Cli, UpdatesCheckTheirFilesFirstUnlessToldNot) {
  TempDir dir;
  base_trees(dir);
  trees::write_tree(dir / "new", {{"added.txt", "added\n"}});
  mkdir((dir / "elsewhere").c_str(), 0777);
  harness::write_file(dir / "elsewhere/unrelated", "x");
  struct Case {
    std::vector<std::string> options;
    bool verifyFirst;
  } cases[] = {{{}, true}, {{"--verify-first"}, true}, {{"--no-verify-first"}, false}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {trees::builder_path(), "-q", dir / "old", dir / "new", "-o", dir / "update"};
    args.insert(args.begin() + 1, c.options.begin(), c.options.end());
    unlink((dir / "update").c_str());
    ASSERT_EQ(trees::run_command(args, "/").status, 0);
    builder::InspectedUpdate u;
    std::string error;
    ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
    EXPECT_EQ((u.header.flags & PKG_VERIFY_FIRST) != 0, c.verifyFirst) << c.options.size();
    // Run in the wrong directory, the checked update stops with nothing
    // changed.
    if (c.verifyFirst) {
      RunResult wrong = harness::run_program(dir / "update", dir / "elsewhere");
      EXPECT_EQ(wrong.status, 253);
      EXPECT_EQ(harness::tree(dir / "elsewhere"), (std::map<std::string, std::string>{{"unrelated", "x"}}));
    }
  }
}

// An update of the demo's trees, with options, for the listing tests.
struct Built {
  TempDir dir;
  std::string update;
  Built() : update(dir / "update") {
    std::string examples = std::string(PARVANE_SOURCE_DIR) + "/examples";
    harness::write_file(dir / "pw", "letmein\n");
    RunResult r = trees::run_command({trees::builder_path(), "--quiet", "--title", "Notepad Lite 2.1",
                                      "--verify-first", "--backup-suffix", "bak", "--password-file", dir / "pw",
                                      examples + "/old", examples + "/new", "-o", update},
                                     dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "--quiet";
  }
};

TEST(Inspect, ListsHeaderEntriesAndPatchCounts) {
  Built b;
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(b.update, &u, nullptr, &error)) << error;
  EXPECT_STREQ(u.header.title, "Notepad Lite 2.1");
  EXPECT_EQ(u.header.flags, PKG_SHOW_TITLE | PKG_PASSWORD | PKG_VERIFY_FIRST);
  EXPECT_EQ(u.entries.size(), u.header.entryCount);
  bool sawRename = false;
  for (const builder::InspectedEntry& e : u.entries) {
    if (e.record.type != ENT_UPDATE) continue;
    EXPECT_EQ(e.stats.oldConsumed(), e.record.oldSize) << e.record.newName;
    EXPECT_EQ(e.stats.newProduced(), e.record.newSize) << e.record.newName;
    EXPECT_EQ(e.patchSize, e.dataSize) << "the terminator ends at entryEnd";
    std::string backup = e.record.backupName;
    EXPECT_EQ(backup.substr(backup.size() - 4), ".bak");
    if (std::string(e.record.oldName) == "lib\\helpers.js") {
      sawRename = true;
      EXPECT_EQ(e.record.newName, "lib\\textutil.js");
      EXPECT_EQ(e.record.backupName, "lib\\helpers.bak");
    }
  }
  EXPECT_TRUE(sawRename);

  RunResult text = trees::run_command({trees::builder_path(), "inspect", "--list", b.update}, "/");
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, builder::inspect_text(u));
  EXPECT_NE(text.out.find("title:    \"Notepad Lite 2.1\""), std::string::npos) << text.out;
  // The sizes add up: the file is the engine and the package with its
  // StreamHeader and trailer.
  struct stat file, engine;
  ASSERT_EQ(stat(b.update.c_str(), &file), 0);
  ASSERT_EQ(stat(harness::engine_path().c_str(), &engine), 0);
  EXPECT_EQ(text.out.rfind("file:     " + std::to_string(file.st_size) + " bytes: engine " +
                               std::to_string(engine.st_size) + ", digest block 48, package " +
                               std::to_string(u.compressedSize + 12) + "\npackage:  " +
                               std::to_string(u.compressedSize) + " bytes compressed, ",
                           0),
            0u)
      << text.out;
  EXPECT_NE(text.out.find("flags:    0x000B show-title password verify-first"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(". update lib\\helpers.js -> lib\\textutil.js"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("letmein"), std::string::npos) << "the password is never shown";

  RunResult json = trees::run_command({trees::builder_path(), "inspect", "--list", "--json", b.update}, "/");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, builder::inspect_json(u));
  EXPECT_NE(json.out.find("\"flagNames\": [\"show-title\", \"password\", \"verify-first\"]"), std::string::npos);
  EXPECT_NE(json.out.find("\"packageSize\": " + std::to_string(u.compressedSize + 12) + ",\n"), std::string::npos);
  if (access("/usr/bin/python3", X_OK) == 0) {
    harness::write_file(b.dir / "listing.json", json.out);
    RunResult check = trees::run_command(
        {"/usr/bin/python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", b.dir / "listing.json"}, "/");
    EXPECT_EQ(check.status, 0) << check.err;
  }
}

TEST(Inspect, AnIndependentDecoderReadsThePackageStream) {
  // The compressed package stream, wrapped as the -lh5- member of an .lzh
  // archive, must decode with jlha to the bytes that inspect decoded.
  SKIP_WITHOUT_ORACLE("jlha", "jlha-utils");
  Built b;
  std::vector<uint8_t> stream;
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(b.update, &u, &stream, &error)) << error;
  ASSERT_EQ(stream.size(), u.decompressedSize);
  std::string file = harness::read_file(b.update);
  std::vector<uint8_t> compressed(file.end() - 4 - long(u.compressedSize), file.end() - 4);
  std::vector<uint8_t> archive = lzh_archive("package.bin", stream, compressed);
  harness::write_file(b.dir / "package.lzh", std::string(archive.begin(), archive.end()));
  RunResult r = trees::run_command({"/usr/bin/jlha", "p", b.dir / "package.lzh"}, "/");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string banner = "::::::::\npackage.bin\n::::::::\n";
  ASSERT_EQ(r.out.substr(0, banner.size()), banner);
  EXPECT_TRUE(r.out.substr(banner.size()) == std::string(stream.begin(), stream.end()));
}

TEST(Inspect, RefusesWhatIsNoUpdate) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  } cases[] = {
      {"too short", "ab", "no package appended"},
      {"the engine alone", harness::read_file(harness::engine_path()), "no package appended"},
      {"a trailer pointing outside", std::string(100, 'x') + std::string("\xff\xff\x00\x00", 4),
       "no package appended (its trailer points outside the file)"},
  };
  for (const Case& c : cases) {
    harness::write_file(dir / "file", c.content);
    RunResult r = trees::run_command({trees::builder_path(), "inspect", dir / "file"}, "/");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find("parvane-build: error: " + dir / "file: " + c.message), std::string::npos)
        << c.what << ": " << r.err;
  }
  // A damaged compressed stream.
  Built b;
  std::string file = harness::read_file(b.update);
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(b.update, &u, nullptr, &error));
  for (size_t k = 0; k < 40; k++) file[file.size() - 4 - u.compressedSize + 20 + k] = char(0xA5);
  harness::write_file(dir / "damaged", file);
  RunResult r = trees::run_command({trees::builder_path(), "inspect", dir / "damaged"}, "/");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("parvane-build: error: "), std::string::npos) << r.err;
  RunResult usage = trees::run_command({trees::builder_path(), "inspect"}, "/");
  EXPECT_EQ(usage.status, 2);
}

// A damaged stream is refused with the decoder's reason, and inspect refuses
// what the engine refuses: a stream whose codes run past its compressed
// bytes reads as zeros to the decoder, but the engine stops on it.
TEST(Inspect, SaysWhyTheStreamIsDamagedAndRefusesWhatTheEngineRefuses) {
  PackageStream s;
  s.header(package_header_make(1, 0, "", ""));
  s.entry(entry_record_make(ENT_MKDIR, "", "", "D"));
  uint32_t x = 1;  // bytes behind the entry that compress badly
  for (int i = 0; i < 20000; i++, x = x * 1103515245u + 12345u) s.bytes.push_back(uint8_t(x >> 24));
  const std::vector<uint8_t> packed = lh5_compress(s.bytes.data(), s.bytes.size());
  struct Case {
    const char* what;
    std::vector<uint8_t> compressed;
    const char* reason;
  } cases[] = {
      {"one bits", std::vector<uint8_t>(packed.size(), 0xFF), "a code's count is larger than its alphabet"},
      {"cut behind its entry", std::vector<uint8_t>(packed.begin(), packed.begin() + ptrdiff_t(packed.size() * 9 / 10)),
       "its codes take bits behind its compressed bytes"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string update = dir / "update", error;
    uint32_t t = uint32_t(c.compressed.size());
    ASSERT_TRUE(write_self_applying_raw(harness::engine_path(), update, c.compressed.data(), t, t,
                                        uint32_t(s.bytes.size()), t, &error));
    RunResult r = trees::run_command({trees::builder_path(), "inspect", update}, "/");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(update + ": the compressed package stream is damaged: " + c.reason), std::string::npos)
        << c.what << ": " << r.err;
    TempDir work;
    EXPECT_EQ(harness::run_program(update, work.path()).status, 255) << c.what;
  }
}

// A small update whose one extension record claims an entryEnd near 4 GiB,
// with the StreamHeader's N as large, and whose compressed bytes end after
// the record: inspect, with and without the stream kept, must say that the
// stream is damaged, promptly and without taking memory by what N or the
// entryEnd claim, also under an address space of 2 GB; the engine stops on
// it with 255.
TEST(Inspect, AClaimOfFourGiBTakesNoMemoryBeforeItsBytes) {
  const uint32_t claimed = 0xFFFFFF00u;
  PackageStream s;
  s.header(package_header_make(1, 0, "", ""));
  EntryRecord e = entry_record_make(ENT_EXTENSION, "", "", "F");
  e.entryEnd = claimed;
  uint8_t head[EXT_HEADER_SIZE] = {'P', 'R', 'V', 'X', EXT_VERSION, EXT_DELTA};
  s.raw_entry(e, head, sizeof head);
  const std::vector<uint8_t> packed = lh5_compress(s.bytes.data(), s.bytes.size());
  TempDir dir;
  std::string update = dir / "update", error;
  uint32_t t = uint32_t(packed.size());
  ASSERT_TRUE(write_self_applying_raw(harness::engine_path(), update, packed.data(), t, t, claimed + 16, t, &error));
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "the stream kept" : "the stream not kept");
    builder::InspectedUpdate u;
    std::vector<uint8_t> stream;
    error.clear();
    EXPECT_FALSE(builder::inspect_update(update, &u, keep ? &stream : nullptr, &error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    EXPECT_LT(stream.size(), size_t(1) << 20);
  }
  // The command under a limit of 2 GB of address space, and a minute. A
  // builder built with AddressSanitizer reserves terabytes for its shadow
  // memory at start, so it runs under the time limit alone.
#if defined(__SANITIZE_ADDRESS__)
  const char* limits = "ulimit -t 60";
#elif defined(__has_feature)
  const char* limits = __has_feature(address_sanitizer) ? "ulimit -t 60" : "ulimit -v 2000000; ulimit -t 60";
#else
  const char* limits = "ulimit -v 2000000; ulimit -t 60";
#endif
  RunResult r = trees::run_command(
      {"/bin/sh", "-c", std::string(limits) + "; exec \"$0\" inspect \"$1\"", trees::builder_path(), update}, "/");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(update + ": the compressed package stream is damaged"), std::string::npos) << r.err;
  TempDir work;
  EXPECT_EQ(harness::run_program(update, work.path()).status, 255);
}


// The threads a command started, counted by strace from the clone calls that
// make a thread of the process; -1 when strace cannot trace here.
int threads_started(const std::vector<std::string>& argv, const std::string& dir) {
  const std::string log = dir + "/strace.log";
  std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", log};
  traced.insert(traced.end(), argv.begin(), argv.end());
  RunResult r = trees::run_command(traced, dir);
  if (r.status != 0 || access(log.c_str(), R_OK) != 0) return -1;
  std::string text = harness::read_file(log);
  unlink(log.c_str());
  int count = 0;
  for (size_t at = 0; (at = text.find("CLONE_THREAD", at)) != std::string::npos; at++) count++;
  return count;
}

// --threads is the budget of the whole build: the index of old files, the
// diff workers and the compressor. With 1 nothing runs beside the main
// thread, for one update and for several from releases, on a package long
// enough for the compressor to parse segments side by side; the bytes are
// those of a build on several threads.
TEST(Cli, OneThreadBuildsOnOneThread) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  std::string noise;
  for (uint32_t x = 1; noise.size() < 1536 * 1024;) {
    x = x * 1103515245u + 12345u;
    noise += char(x >> 23);
  }
  trees::Layout oldTree, olderTree, newTree;
  for (int k = 0; k < 12; k++) {
    std::string name = "lib/part" + std::to_string(k) + ".js";
    std::string body = noise.substr(k * 4096, 40000);
    oldTree[name] = body;
    if (k < 6) olderTree[name] = body.substr(1000);
    newTree[name] = body.substr(0, 20000) + "changed " + std::to_string(k) + body.substr(20000);
  }
  newTree["big.bin"] = noise;
  trees::write_tree(dir / "old", oldTree);
  trees::write_tree(dir / "older", olderTree);
  trees::write_tree(dir / "new", newTree);
  const std::string build = trees::builder_path();
  int many = threads_started({build, "-q", "--threads", "3", dir / "old", dir / "new", "-o", dir / "many"}, dir.path());
  if (many < 0) GTEST_SKIP() << "strace cannot trace here";
  EXPECT_GT(many, 0);
  EXPECT_EQ(threads_started({build, "-q", "--threads", "1", dir / "old", dir / "new", "-o", dir / "one"}, dir.path()), 0);
  EXPECT_EQ(harness::read_file(dir / "one"), harness::read_file(dir / "many"));
  mkdir((dir / "releases").c_str(), 0777);
  EXPECT_EQ(threads_started({build, "-q", "--threads", "1", "-j", "4", "--from", dir / "old", "--from", dir / "older",
                             dir / "new", "-o", dir / "releases"},
                            dir.path()),
            0);
  EXPECT_EQ(harness::read_file(dir / "releases/old-to-new"), harness::read_file(dir / "one"));
}

}  // namespace
