// The command line: every error names what is wrong, exits with 1 (2 for a
// wrong use of the command) and leaves no update behind, nor touches one
// that was already there; and the listing of `inspect`.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "builder/inspect.h"
#include "package/extension.h"
#include "harness.h"
#include "oracles.h"
#include "tests/lh5/lzh_writer.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;

namespace {

// This text stands at the output path before each failing run and is compared in full afterwards,
// so a run that replaced, cut short or removed the file would show.
constexpr const char* EARLIER = "an earlier file under the output's name";

// One row of the error table: setup spoils a fresh pair of trees, options shape the command line,
// and the run must end with status and an error line holding message. A null setup leaves the
// trees as base_trees wrote them.
struct ErrorCase {
  const char* what;
  std::function<void(const TempDir&)> setup;  // adds to the trees old/ and new/
  std::vector<std::string> options;           // before OLD_DIR NEW_DIR -o UPDATE
  int status;
  std::string message;                        // expected in the error line
  bool standardCall = true;                   // false: options are the whole command line
};

// One file differs and one is the same in both trees, so an untouched pair gives an update of
// exactly one entry. The skip-special test counts on that number.
void base_trees(const TempDir& dir) {
  trees::write_tree(dir / "old", {{"a.txt", "version one\n"}, {"keep/b.txt", "b"}});
  trees::write_tree(dir / "new", {{"a.txt", "version two\n"}, {"keep/b.txt", "b"}});
}

TEST(Cli, ErrorsNameTheProblemAndWriteNothing) {
  // 60 bytes, a slash and 70 bytes make 131, four over the limit of 127; the expected message
  // repeats that 131, so both must change together.
  const std::string longPath = std::string(60, 'd') + "/" + std::string(70, 'f');
  std::vector<ErrorCase> cases = {
      {"path over 127 bytes", [&](const TempDir& d) { trees::write_tree(d / "new", {{longPath, "x"}}); }, {}, 1,
       longPath + ": the path is 131 bytes long"},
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
      {"file of 4 GiB",
       [](const TempDir& d) { ASSERT_EQ(truncate((harness::write_file(d / "new/huge", ""), d / "new/huge").c_str(), off_t(1) << 32), 0); },
       {}, 1, "new/huge: a file of 4 GiB or more"},
      {"names that differ only in case, both new",
       [](const TempDir& d) { trees::write_tree(d / "new", {{"Readme", "1"}, {"README", "2"}}); }, {}, 1,
       "only in case; the engine finds names without regard to case"},
      {"backup name taken",
       [](const TempDir& d) {
         // The changed a.txt would be backed up as a.bak under the suffix bak, and that name is
         // already taken here by a file that is the same in both trees.
         harness::write_file(d / "old/a.bak", "mine");
         harness::write_file(d / "new/a.bak", "mine");
       },
       {"--backup-suffix", "bak"}, 1, "its backup name a.bak is a name of the trees"},
      {"title too long", nullptr, {"--title", std::string(67, 't')}, 2, "the title is 67 characters long; at most 66"},
      {"password too long",
       [](const TempDir& d) { harness::write_file(d / "pw", std::string(25, 'p') + "\n"); },
       {"--password-file", "PW"}, 1, "the password is 25 characters long; at most 24"},
      {"password file missing", nullptr, {"--password-file", "PW"}, 1, "pw: cannot read"},
      {"empty password", [](const TempDir& d) { harness::write_file(d / "pw", "\n"); }, {"--password-file", "PW"}, 1,
       "the password is empty"},
      {"engine missing", nullptr, {"--engine", "/nonexistent/engine"}, 1,
       "/nonexistent/engine: cannot read the engine"},
      {"old tree missing", [](const TempDir& d) { rename((d / "old").c_str(), (d / "gone").c_str()); }, {}, 1,
       "old: No such file or directory"},
      {"delete-backup without backups", nullptr, {"--delete-backup"}, 2, "--delete-backup needs --backup-suffix"},
      {"bad level", nullptr, {"--level", "0"}, 2, "--level takes 1 to 9"},
      {"unknown option", nullptr, {"--frobnicate"}, 2, "unknown option --frobnicate"},
      {"missing value", nullptr, {"OLD", "NEW", "-o", "UPDATE", "--title"}, 2, "option --title needs a value", false},
      {"one tree only", nullptr, {"OLD", "-o", "UPDATE"}, 2, "give OLD_DIR and NEW_DIR", false},
      {"no output", nullptr, {"OLD", "NEW"}, 2, "give the update to write with -o UPDATE", false},
  };
  // Root can read a file of mode 0, so under root the build would succeed and this row would fail;
  // it is added for other users alone.
  if (geteuid() != 0) {
    cases.push_back({"unreadable file", [](const TempDir& d) { chmod((d / "new/a.txt").c_str(), 0); }, {}, 1,
                     "new/a.txt: cannot read the file"});
  }
  // Each row gets its own temporary directory, so what one setup leaves behind cannot reach the
  // next row.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    mkdir((dir / "old").c_str(), 0755);
    mkdir((dir / "new").c_str(), 0755);
    base_trees(dir);
    // A row with nullptr makes an empty std::function, and calling that would throw.
    if (c.setup) c.setup(dir);
    harness::write_file(dir / "update", EARLIER);
    std::vector<std::string> argv = {trees::builder_path()};
    // The table is written before any temporary directory exists, so PW, OLD, NEW and UPDATE stand
    // for paths that are filled in here. In the row of the missing password file, PW becomes a
    // path at which nothing was written.
    for (const std::string& o : c.options)
      argv.push_back(o == "PW" ? dir / "pw" : o == "OLD" ? dir / "old" : o == "NEW" ? dir / "new" : o == "UPDATE" ? dir / "update" : o);
    // The trees and the output come after the row's options. Rows that test an incomplete command
    // line turn this off, as the added arguments would supply what they leave out.
    if (c.standardCall) argv.insert(argv.end(), {dir / "old", dir / "new", "-o", dir / "update"});
    RunResult r = trees::run_command(argv, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    // The prefix and the row's message are looked for separately, because some messages are only
    // the middle or the end of the error line.
    EXPECT_NE(r.err.find("parvane-build: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(harness::read_file(dir / "update"), EARLIER);
    // Nothing half-written beside it either (names only: a fifo is not to
    // be read).
    if (DIR* d = opendir(dir.path().c_str())) {
      while (dirent* e = readdir(d)) EXPECT_EQ(std::string(e->d_name).find(".part"), std::string::npos) << e->d_name;
      closedir(d);
    }
  }
}

// Two outputs are refused with status 1: a path inside the new tree, and a path beside the trees
// that is already a directory.
TEST(Cli, OutputInsideATreeOrADirectory) {
  TempDir dir;
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
  base_trees(dir);
  for (const std::string& out : {dir / "new/update", dir / "keep"}) {
    // The directory is made only on its own turn; the path inside the new tree must stay absent,
    // as the check after the loop needs.
    if (out == dir / "keep") mkdir(out.c_str(), 0755);
    RunResult r = trees::run_command({trees::builder_path(), dir / "old", dir / "new", "-o", out}, dir.path());
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(r.err.find(out == dir / "keep" ? "is a directory" : "would be written inside"), std::string::npos) << r.err;
  }
  // The refusal has to come before the output is created, or the tree being packed would gain a
  // file.
  EXPECT_FALSE(harness::exists(dir / "new/update"));
}

// --skip-special leaves out special files, and with --compat links too; a
// --compat package holds the base format's entries alone.
TEST(Cli, SkipSpecialLeavesSpecialFilesOutWithAWarning) {
  TempDir dir;
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
  base_trees(dir);
  // The link and the FIFO exist in the new tree only, so without --skip-special either would be an
  // error under --compat.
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
  // keep/b.txt is unchanged, and the link and the FIFO are left out, which leaves the update of
  // a.txt alone.
  ASSERT_EQ(u.entries.size(), 1u);
  EXPECT_STREQ(u.entries[0].record.newName, "a.txt");
  // A --compat package carries no digest, and inspect must report that as plain absence: not
  // present, yet with no problem text.
  EXPECT_FALSE(u.digest.present);
  EXPECT_EQ(u.digest.problem, "");

  // Without --compat the link is carried and the FIFO still left out.
  r = trees::run_command(
      {trees::builder_path(), "--skip-special", dir / "old", dir / "new", "-o", dir / "update"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The link is now carried, so no warning may name it. The run writes to the same path as the one
  // before, so the listing below also shows that a successful build replaces an earlier update.
  EXPECT_EQ(r.err.find("new/link"), std::string::npos) << r.err;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  EXPECT_TRUE(u.digest.intact);
  bool link = false;
  // The link is an extension record, and other entries may stand beside it, so it is searched for
  // by type and name instead of by position.
  for (const auto& e : u.entries)
    link = link || (e.record.type == ENT_EXTENSION && std::string(e.record.newName) == "link");
  EXPECT_TRUE(link);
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
  // The size check above must come first: the sizes are unsigned, and a help text shorter than the
  // version line would make this subtraction wrap.
  EXPECT_EQ(help.out.substr(help.out.size() - version.out.size()), version.out);
  size_t at = help.out.find("(default ");
  ASSERT_NE(at, std::string::npos) << help.out;
  // "(default " is 9 characters long, so the digit stands at at + 9. One character is enough
  // because levels run from 1 to 9.
  std::string level = help.out.substr(at + 9, 1);
  TempDir dir;
  base_trees(dir);
  for (const char* name : {"plain", "given"}) {
    std::vector<std::string> args = {trees::builder_path(), "-q", dir / "old", dir / "new", "-o", dir / name};
    // The level goes in as a short option right after the program's name: if the help says 6, the
    // second run gets -6.
    if (std::string(name) == "given") args.insert(args.begin() + 1, "-" + level);
    RunResult r = trees::run_command(args, "/");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Equal bytes also require that two builds of the same trees give the same file, so nothing that
  // varies between runs may enter the update.
  EXPECT_EQ(harness::read_file(dir / "plain"), harness::read_file(dir / "given"));
}

// An update of the demo's trees, with options, for the listing tests.
struct Built {
  // Members are initialised in the order of their declaration, and update is made from dir, so dir
  // must stay first. Its lifetime also bounds that of the update and the password file.
  TempDir dir;
  std::string update;
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed build
  // is only recorded here. The tests then stop at their own ASSERT on inspect_update.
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
  // The whole value is compared, so a flag that no option asked for fails as well. Together the
  // three make the 0x000B expected in the text listing below.
  EXPECT_EQ(u.header.flags, PKG_SHOW_TITLE | PKG_PASSWORD | PKG_VERIFY_FIRST);
  EXPECT_EQ(u.entries.size(), u.header.entryCount);
  bool sawRename = false;
  for (const builder::InspectedEntry& e : u.entries) {
    if (e.record.type != ENT_UPDATE) continue;
    // A patch must use up the old file exactly and produce the new one exactly; a sum that differs
    // from the recorded size means that counts or record are wrong.
    EXPECT_EQ(e.stats.oldConsumed(), e.record.oldSize) << e.record.newName;
    EXPECT_EQ(e.stats.newProduced(), e.record.newSize) << e.record.newName;
    EXPECT_EQ(e.patchSize, e.dataSize) << "the terminator ends at entryEnd";
    std::string backup = e.record.backupName;
    EXPECT_EQ(backup.substr(backup.size() - 4), ".bak");
    // Names in the package use backslashes, whatever the build system uses. This file is both
    // renamed and changed, and its backup takes the old name, not the new one.
    if (std::string(e.record.oldName) == "lib\\helpers.js") {
      sawRename = true;
      EXPECT_STREQ(e.record.newName, "lib\\textutil.js");
      EXPECT_STREQ(e.record.backupName, "lib\\helpers.bak");
    }
  }
  // Without this, the checks on the renamed file could be passed over in silence if the entry were
  // missing.
  EXPECT_TRUE(sawRename);

  RunResult text = trees::run_command({trees::builder_path(), "inspect", b.update}, "/");
  EXPECT_EQ(text.status, 0);
  // The command must print just what the library makes of the same update; the searches below then
  // pin the wording itself, which this comparison alone would let drift.
  EXPECT_EQ(text.out, builder::inspect_text(u));
  EXPECT_NE(text.out.find("title:    \"Notepad Lite 2.1\""), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("flags:    0x000B show-title password verify-first"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(". update lib\\helpers.js -> lib\\textutil.js"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("letmein"), std::string::npos) << "the password is never shown";

  RunResult json = trees::run_command({trees::builder_path(), "inspect", "--json", b.update}, "/");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, builder::inspect_json(u));
  EXPECT_NE(json.out.find("\"flagNames\": [\"show-title\", \"password\", \"verify-first\"]"), std::string::npos);
  // The listing is also parsed by an independent JSON reader where one is installed; elsewhere
  // this step is passed over and the test still counts.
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
  // The compressed stream ends right before the 4-byte trailer. In a file of 1000 bytes with a
  // compressedSize of 300 it takes bytes 696 to 995. The cast to long keeps the iterator
  // arithmetic signed.
  std::vector<uint8_t> compressed(file.end() - 4 - long(u.compressedSize), file.end() - 4);
  std::vector<uint8_t> archive = lzh_archive("package.bin", stream, compressed);
  harness::write_file(b.dir / "package.lzh", std::string(archive.begin(), archive.end()));
  RunResult r = trees::run_command({"/usr/bin/jlha", "p", b.dir / "package.lzh"}, "/");
  ASSERT_EQ(r.status, 0) << r.err;
  // jlha prints the member's name between two rows of colons before its content, so this much is
  // checked and then cut off.
  const std::string banner = "::::::::\npackage.bin\n::::::::\n";
  ASSERT_EQ(r.out.substr(0, banner.size()), banner);
  // EXPECT_TRUE on a comparison keeps a failure from printing two binary streams.
  EXPECT_TRUE(r.out.substr(banner.size()) == std::string(stream.begin(), stream.end()));
}

TEST(Inspect, RefusesWhatIsNoUpdate) {
  TempDir dir;
  struct Case {
    const char* what;
    // A std::string can hold zero bytes, which the row with the trailer needs; it gives the length
    // 4 explicitly. Read in either byte order, those four bytes are far more than the file's 104.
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
  // 40 bytes are overwritten from byte 20 of the compressed stream on: bytes 716 to 755 in a file
  // of 1000 with a compressedSize of 300. The trailer stays whole, so the package is still found
  // and the error has to come from reading it.
  for (size_t k = 0; k < 40; k++) file[file.size() - 4 - u.compressedSize + 20 + k] = char(0xA5);
  harness::write_file(dir / "damaged", file);
  RunResult r = trees::run_command({trees::builder_path(), "inspect", dir / "damaged"}, "/");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("parvane-build: error: "), std::string::npos) << r.err;
  // Leaving out the file is a wrong use of the command, hence 2, while a file that cannot be read
  // as an update gives 1.
  RunResult usage = trees::run_command({trees::builder_path(), "inspect"}, "/");
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
