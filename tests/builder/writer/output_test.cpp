// Where an update goes: standard output through a pipe, never a terminal
// unless forced, an earlier update replaced only with -f and only by name,
// and no part file (nor a directory made for several updates) left when a
// signal stops a build. Also the warnings that do not stop a build, and the
// progress shown while a large file is diffed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "builder/build.h"
#include "package/records.h"
#include "harness.h"
#include "tests/builder/spawn.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;

namespace {

// The pair yields one changed file (a.txt), one removed (gone.txt), one added (added.txt) and one
// alike on both sides (keep/b.txt), so a single small update covers each of these cases.
void small_trees(const TempDir& dir) {
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
  trees::write_tree(dir / "old", {{"a.txt", "version one\n"}, {"gone.txt", "bye"}, {"keep/b.txt", "b"}});
  trees::write_tree(dir / "new", {{"a.txt", "version two\n"}, {"added.txt", "hi"}, {"keep/b.txt", "b"}});
}

// The standard fixes the sequence of mt19937, so the same n and seed give the same bytes on every
// run. Each byte is the low eight bits of one draw.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g() & 0xFF);
  return s;
}

// A changed file large enough that its diff takes a noticeable time.
void large_trees(const TempDir& dir, size_t size) {
  // Another seed picks the positions, so they do not follow the sequence that made the content.
  std::string old = random_bytes(size, 7), now = old;
  std::mt19937 g(8);
  // XOR with 0x55 changes whatever byte it meets, but a position drawn twice gets its old value
  // back. At most 200 bytes differ, then, and the length stays the same.
  for (int k = 0; k < 200; k++) now[g() % now.size()] ^= 0x55;
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
  trees::write_tree(dir / "old", {{"big.bin", old}, {"a.txt", "one"}});
  trees::write_tree(dir / "new", {{"big.bin", now}, {"a.txt", "two"}});
}

// Runs the update at path in a copy of dir/old and expects dir/new.
void expect_applies(const TempDir& dir, const std::string& update, const std::string& install) {
  // The update runs in a copy because it rewrites the tree it is started in, while dir/old has to
  // stay as it was for later runs in the same test.
  trees::copy_tree(dir / "old", install);
  RunResult run = harness::run_program(update, install);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(harness::tree(install), harness::tree(dir / "new"));
}

// A directory that cannot be opened gives the same empty list as one that holds nothing. A test
// that must tell the two apart has to ask harness::exists as well.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order, and callers compare the result with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at one level only, and takes ".part" anywhere in the name, not just at its end.
bool holds_part_file(const std::string& dir) {
  for (const std::string& n : names_in(dir))
    if (n.find(".part") != std::string::npos) return true;
  return false;
}

TEST(Output, StandardOutputThroughAPipeMakesAnUpdateThatRuns) {
  TempDir dir;
  small_trees(dir);
  mkdir((dir / "tmp").c_str(), 0755);
  // A TMPDIR of the test's own makes a leftover visible, as nothing else writes there. The slash
  // binds before the plus, so dir / "tmp" is joined first and the prefix is put before the whole
  // path.
  const std::vector<std::string> env = {"TMPDIR=" + dir / "tmp"};
  for (const char* form : {"-o -", "-c"}) {
    SCOPED_TRACE(form);
    std::vector<std::string> argv = {trees::builder_path(), "--quiet", dir / "old", dir / "new"};
    if (std::string(form) == "-c") argv.push_back("-c");
    else argv.insert(argv.end(), {"-o", "-"});
    // Only standard output is a pipe. The messages go to a file, so the package bytes and the
    // error text cannot mix.
    RunResult r = spawn::run(argv, dir.path(), {spawn::Stream::Pipe, spawn::Stream::File, env});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Both passes write the same name, so after the loop "piped" holds what -c gave. That is what
    // the comparison with the -o file below uses.
    harness::write_file(dir / "piped", r.out);
    // What comes through a pipe carries no file mode, so the execute permission has to be set
    // before the update can run.
    chmod((dir / "piped").c_str(), 0755);
    // The form becomes part of the directory name ("install-o -", then "install-c"), which gives
    // each pass an install tree of its own instead of one that is already updated.
    expect_applies(dir, dir / "piped", dir / (std::string("install") + form));
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{}) << "the part file is gone";
  }
  // The same bytes as an update written to a file.
  RunResult file = trees::run_command({trees::builder_path(), "--quiet", dir / "old", dir / "new", "-o", dir / "file"},
                                      dir.path());
  ASSERT_EQ(file.status, 0) << file.err;
  // A plain == inside EXPECT_TRUE keeps a failure from printing two whole binary packages, as
  // EXPECT_EQ would.
  EXPECT_TRUE(harness::read_file(dir / "file") == harness::read_file(dir / "piped"));
}

TEST(Output, NeverOntoATerminalUnlessForced) {
  TempDir dir;
  small_trees(dir);
  mkdir((dir / "tmp").c_str(), 0755);
  // Standard output is a terminal here, while the messages still go to a file, where the test can
  // search them.
  spawn::Setup onTerminal{spawn::Stream::Terminal, spawn::Stream::File, {"TMPDIR=" + dir / "tmp"}};
  RunResult r = spawn::run({trees::builder_path(), dir / "old", dir / "new", "-o", "-"}, dir.path(), onTerminal);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("parvane-build: error: standard output is a terminal; redirect it, or give -f"),
            std::string::npos) << r.err;
  // The refusal has to come before the first byte of the package, or the terminal would already
  // have received part of it.
  EXPECT_EQ(r.out, "");
  RunResult forced = spawn::run({trees::builder_path(), "-q", "-f", dir / "old", dir / "new", "-c"}, dir.path(), onTerminal);
  EXPECT_EQ(forced.status, 0) << forced.err;
  // The bound only tells a real package from a short message; the content of the update is checked
  // by the pipe test.
  EXPECT_GT(forced.out.size(), 10000u);
  EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
}

TEST(Output, ForceReplacesTheNameNotTheFileBehindIt) {
  // An earlier update that is also known by another name (a hard link): -f
  // gives the name a new file and leaves the other name's content alone.
  TempDir dir;
  small_trees(dir);
  harness::write_file(dir / "update", "earlier");
  // Both names now lead to one inode. Opening "update" and truncating it would change what
  // "other-name" reads too; only putting a new file in place of the name leaves "earlier" behind
  // the other one.
  ASSERT_EQ(link((dir / "update").c_str(), (dir / "other-name").c_str()), 0);
  RunResult r = trees::run_command({trees::builder_path(), "-q", "-f", dir / "old", dir / "new", "-o", dir / "update"},
                                   dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::read_file(dir / "other-name"), "earlier");
  // Running the update also shows that the new file has its execute permission, which this test
  // never sets itself.
  expect_applies(dir, dir / "update", dir / "install");
  EXPECT_FALSE(holds_part_file(dir.path()));
}

// A signal while the update is written: the part file goes, and the builder
// ends by that signal, as a shell expects.
TEST(Output, ASignalDuringABuildLeavesNoPartFile) {
  TempDir dir;
  // 16 MiB keeps the build busy long enough for the polling below to see the part file and for the
  // signal to arrive before the update is complete.
  large_trees(dir, 16 << 20);
  trees::copy_tree(dir / "old", dir / "old2");
  // The extra file makes the second release differ from the first, so the builds with two --from
  // trees have two distinct starting points.
  harness::write_file(dir / "old2/extra.txt", "only in this release");
  mkdir((dir / "tmp").c_str(), 0755);
  struct Case {
    const char* what;
    int sig;
    std::vector<std::string> args;  // after the builder's name and -q -f
    // It differs by case: beside the update for a named output, in TMPDIR for standard output, and
    // in the output directory when there are several releases.
    std::string watched;            // where the part file appears
  } cases[] = {
      {"SIGINT", SIGINT, {dir / "old", dir / "new", "-o", dir / "update"}, dir.path()},
      {"SIGTERM", SIGTERM, {dir / "old", dir / "new", "-o", dir / "update"}, dir.path()},
      {"SIGHUP", SIGHUP, {dir / "old", dir / "new", "-o", dir / "update"}, dir.path()},
      {"SIGTERM, to standard output", SIGTERM, {dir / "old", dir / "new", "-c"}, dir / "tmp"},
      {"SIGINT, several releases", SIGINT, {"--from", dir / "old", "--from", dir / "old2", dir / "new", "-o", dir / "out"},
       dir / "out"},
      {"SIGTERM, several releases", SIGTERM,
       {"--from", dir / "old", "--from", dir / "old2", dir / "new", "-o", dir / "out"}, dir / "out"},
      {"SIGHUP, several releases", SIGHUP, {"--from", dir / "old", "--from", dir / "old2", dir / "new", "-o", dir / "out"},
       dir / "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {trees::builder_path(), "-q", "-f"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    spawn::Running child(argv, dir.path(), {"TMPDIR=" + dir / "tmp"});
    bool seen = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends when a part file shows up, when the builder exits, or after 60 seconds.
    // Checking the child as well keeps a build that fails early from costing the full minute.
    while (!seen && child.running() && std::chrono::steady_clock::now() < until) {
      seen = holds_part_file(c.watched);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Without a part file seen first, the checks after the signal would prove nothing: a builder
    // that had not yet created one would pass them too.
    ASSERT_TRUE(seen) << "the build ended before a part file appeared";
    kill(child.id(), c.sig);
    int status = child.wait();
    // This holds only if the signal itself ended the process. A handler that cleaned up and then
    // called exit(130) after SIGINT would fail here, although a shell reports the same number for
    // both.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_FALSE(holds_part_file(c.watched));
    // The cases share dir, so this also keeps one case from leaving an update that the next would
    // find.
    EXPECT_FALSE(harness::exists(dir / "update"));
    // An absent directory passes this check as well, so the next one is needed to show that the
    // directory is really gone.
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});
    EXPECT_FALSE(harness::exists(dir / "out")) << "the directory the build made for the updates";
  }
  // A directory that was there before stays, empty as it was.
  mkdir((dir / "out").c_str(), 0755);
  // The directory now exists before the builder starts, so the cleanup must tell one it made from
  // one it found.
  spawn::Running child({trees::builder_path(), "-q", "-f", "--from", dir / "old", "--from", dir / "old2", dir / "new",
                        "-o", dir / "out"},
                       dir.path());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!holds_part_file(dir / "out") && child.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(child.id(), SIGTERM);
  // The exit status is not looked at, as the cases above cover it. Waiting is still needed,
  // because the directory may be judged only once the builder has finished its cleanup.
  child.wait();
  EXPECT_TRUE(harness::exists(dir / "out"));
  // A build that completed before the signal would have left its updates here, so this fails in
  // that case too.
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});
}

TEST(Output, NamesOtherSystemsRefuseAreWarnedAbout) {
  TempDir dir;
  small_trees(dir);
  // aux.txt is in both trees with different content, so the update changes it and, with the suffix
  // "bak", creates aux.bak. That backup name is the new one to warn about.
  trees::write_tree(dir / "old", {{"aux.txt", "device name already there"}});
  trees::write_tree(dir / "new", {{"aux.txt", "changed, with its backup named aux.bak"},
                                  {"star*.txt", "1"},
                                  {"nul.cfg", "2"},
                                  {"ends.", "3"},
                                  {"spaced ", "4"},
                                  {"dir?/", ""}});
  RunResult r = trees::run_command(
      {trees::builder_path(), "-q", "--backup-suffix", "bak", dir / "old", dir / "new", "-o", dir / "update"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Each warning starts with the full path it concerns. For the backup this lies under old, since
  // that name exists in neither tree and is derived from the old file.
  for (const std::string& w : {dir / "new/star*.txt: the name holds '*'", dir / "new/nul.cfg: the name nul.cfg is a device name",
                               dir / "new/ends.: the name ends in a dot", dir / "new/spaced : the name ends in a space",
                               dir / "new/dir?: the name holds '?'",
                               dir / "old/aux.bak (backup name): the name aux.bak is a device name"})
    EXPECT_NE(r.err.find("parvane-build: warning: " + w), std::string::npos) << w << "\n" << r.err;
  EXPECT_NE(r.err.find("(--strict-names refuses such names)"), std::string::npos);
  // aux.txt itself is no new name: the update only changes it.
  EXPECT_EQ(r.err.find("new/aux.txt"), std::string::npos) << r.err;
  // The warnings must not cost anything: the update with these names still has to apply in full.
  trees::copy_tree(dir / "old", dir / "install");
  RunResult run = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(run.status, 0) << run.err;
  auto installed = harness::tree(dir / "install");
  // erase returns 1 for a name it finds, so a sum of 2 means that both a.txt and aux.txt got their
  // backup. With the two taken out, the rest must equal the new tree exactly.
  EXPECT_EQ(installed.erase("a.bak") + installed.erase("aux.bak"), 2u) << "the backups";
  EXPECT_EQ(installed, harness::tree(dir / "new"));
}

TEST(Output, TimesTheFormatCannotCarryAreWarnedAbout) {
  TempDir dir;
  small_trees(dir);
  trees::write_tree(dir / "old", {{"same.txt", "unchanged"}});
  trees::write_tree(dir / "new", {{"same.txt", "unchanged"}});
  trees::set_mtime(dir / "new/added.txt", 0);              // 1970
  // 7258118400 seconds are 84006 days after 1970-01-01, which is 2200-01-01 00:00:00 UTC.
  trees::set_mtime(dir / "new/a.txt", int64_t(7258118400));  // 2200
  // The content is the same in both trees, so only the time differs. The last check expects no
  // warning for it, though 1970 is just as far out of range as for added.txt.
  trees::set_mtime(dir / "new/same.txt", 0);               // not in the update
  RunResult r = trees::run_command({trees::builder_path(), "-q", dir / "old", dir / "new", "-o", dir / "update"},
                                   dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The text stops after "19", so that either 1969 or 1970 is accepted as the year shown.
  EXPECT_NE(r.err.find("parvane-build: warning: " + dir / "new/added.txt: modified 19"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", before 1980, which the format's times cannot carry; the update gives it 1980-01-01 00:00:00"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("parvane-build: warning: " + dir / "new/a.txt: modified 2200-01-01"), std::string::npos) << r.err;
  // These limits match DOS dates: seven bits of year counted from 1980 reach 1980 + 127 = 2107,
  // and seconds kept in steps of two end at 58.
  EXPECT_NE(r.err.find(", after 2107, which the format's times cannot carry; the update gives it 2107-12-31 23:59:58"),
            std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("same.txt"), std::string::npos) << r.err;
}

TEST(Progress, ReportedWithinALargeFile) {
  // 3.5 MiB changed and 2.5 MiB added: the diff reports the indexing of
  // the old version, then after each MiB of the new file; the add after
  // each MiB piece.
  TempDir dir;
  // 3 * 2^20 + 2^19 is 3670016 bytes; 5 << 19 on the next line is 2621440.
  large_trees(dir, 3 * (1 << 20) + (1 << 19));
  harness::write_file(dir / "new/added.bin", random_bytes(5 << 19, 9));
  builder::BuildOptions o;
  o.oldDir = dir / "old";
  o.newDir = dir / "new";
  o.output = dir / "update";
  o.enginePath = harness::engine_path();
  std::vector<builder::BuildProgress> seen;
  std::vector<std::string> names;
  o.progress = [&](const builder::BuildProgress& p) {
    seen.push_back(p);
    // The report carries only a pointer to the name, so the text is copied while the callback
    // runs. Afterwards seen[k].current is used for nothing but a test against null.
    names.push_back(p.current ? *p.current : "");
  };
  builder::BuildResult result;
  builder::Diagnostics diag;
  ASSERT_TRUE(builder::build_update(o, &result, &diag)) << (diag.errors.empty() ? "" : diag.errors[0]);
  std::map<std::string, std::vector<uint64_t>> within;
  std::map<std::string, std::vector<bool>> indexing;
  for (size_t k = 0; k < seen.size(); k++) {
    const builder::BuildProgress& p = seen[k];
    // Progress over the whole build may stand still between two reports but must not fall.
    if (k > 0) {
      EXPECT_GE(p.bytesDone, seen[k - 1].bytesDone);
    }
    EXPECT_LE(p.bytesDone, p.bytesTotal);
    // Indexing reads the old version, so none of the new file counts as done yet.
    if (p.indexing) {
      EXPECT_EQ(p.fileDone, 0u);
    }
    // Reports with a fileTotal of zero tell nothing about progress inside a file and are left out.
    // The names vector runs parallel to seen, so the same k fits both.
    if (p.fileTotal && !p.indexing) within[names[k]].push_back(p.fileDone);
    if (p.fileTotal) indexing[names[k]].push_back(p.indexing);
  }
  // The old version of the changed file is indexed first, and only then.
  EXPECT_EQ(indexing["big.bin"].front(), true);
  // Together with the check of the first report, this allows one indexing report for the changed
  // file and no later one. An added file has no old version and gets none.
  EXPECT_EQ(std::count(indexing["big.bin"].begin(), indexing["big.bin"].end(), true), 1);
  EXPECT_EQ(std::count(indexing["added.bin"].begin(), indexing["added.bin"].end(), true), 0);
  for (const auto& [name, size] : {std::pair<std::string, uint64_t>{"big.bin", 3 * (1 << 20) + (1 << 19)},
                                   {"added.bin", 5 << 19}}) {
    SCOPED_TRACE(name);
    const std::vector<uint64_t>& done = within[name];
    // The smaller file sets this bound: its 2.5 MiB pass the marks at 1 MiB and 2 MiB, which makes
    // two reports.
    ASSERT_GE(done.size(), 2u);
    for (size_t k = 1; k < done.size(); k++) EXPECT_GT(done[k], done[k - 1]);
    EXPECT_LE(done.back(), size);
  }
  // The last report belongs to no file and shows both totals reached.
  EXPECT_EQ(seen.back().current, nullptr);
  EXPECT_EQ(seen.back().bytesDone, seen.back().bytesTotal);
  EXPECT_EQ(seen.back().entriesDone, seen.back().entriesTotal);
}

// Files that go away once the plan is made: the build fails with the error
// of the first of them in the plan's order, whatever the threads that diff
// them, and leaves no file.
TEST(Output, TheFirstErrorInThePlansOrderIsTheOneReported) {
  // One thread meets the errors in order by itself; with eight, a later file may fail before an
  // earlier one, and the result must be the same.
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    mkdir((dir / "old").c_str(), 0755);
    mkdir((dir / "new").c_str(), 0755);
    for (int k = 0; k < 16; k++) {
      std::string name = std::to_string(k) + ".bin", content = random_bytes(4000, uint32_t(k));
      harness::write_file(dir / ("old/" + name), content);
      // Each new version is the old one with "changed" appended, so all 16 become update entries.
      harness::write_file(dir / ("new/" + name), content + "changed");
    }
    builder::BuildOptions o;
    o.oldDir = dir / "old";
    o.newDir = dir / "new";
    o.enginePath = harness::engine_path();
    o.threads = threads;
    builder::Diagnostics diag;
    builder::Tree oldTree, newTree;
    // Scanning and planning must succeed while the files are still there. They are removed only
    // afterwards, so the failure falls in write_update.
    ASSERT_TRUE(builder::scan_tree(o.oldDir, false, &oldTree, &diag, builder::PackageForm::Extended));
    ASSERT_TRUE(builder::scan_tree(o.newDir, false, &newTree, &diag, builder::PackageForm::Extended));
    builder::Plan plan;
    ASSERT_TRUE(builder::prepare_update(o, oldTree, newTree, &plan, &diag));
    // The paths are taken from the plan itself, so the test does not depend on how names such as
    // 2.bin and 10.bin are sorted.
    std::vector<std::string> changed;
    for (const builder::PlannedEntry& e : plan.entries)
      if (e.type == ENT_UPDATE) changed.push_back(e.newFile);
    ASSERT_EQ(changed.size(), 16u);
    unlink(changed[3].c_str());
    unlink(changed[11].c_str());
    builder::BuildResult result;
    EXPECT_FALSE(builder::write_update(o, newTree, plan, dir / "update.part", &result, &diag, &oldTree));
    // The failure of changed[11] must not add a second error, whichever of the two is met first.
    ASSERT_EQ(diag.errors.size(), 1u);
    EXPECT_EQ(diag.errors[0], changed[3] + ": cannot read: No such file or directory");
    // update.part was to be written directly in dir, so its absence here shows that the failed
    // build removed it.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"new", "old"}));
  }
}

TEST(Progress, ShownOnATerminalOrWhenAsked) {
  TempDir dir;
  small_trees(dir);
  struct Case {
    const char* what;
    spawn::Stream err;
    std::vector<std::string> options;
    bool shown, summary;
  } cases[] = {
      {"terminal", spawn::Stream::Terminal, {}, true, true},
      {"terminal, --quiet", spawn::Stream::Terminal, {"-q"}, false, false},
      {"file", spawn::Stream::File, {}, false, true},
      {"file, --progress", spawn::Stream::File, {"--progress"}, true, true},
      {"terminal, --no-progress", spawn::Stream::Terminal, {"--no-progress"}, false, true},
      {"terminal, --quiet --progress", spawn::Stream::Terminal, {"-q", "--progress"}, true, false},
      {"file, the last of --progress --no-progress", spawn::Stream::File, {"--progress", "--no-progress"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes to the same dir/update, so from the second one on -f is needed to replace
    // it.
    std::vector<std::string> argv = {trees::builder_path(), "-f"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {dir / "old", dir / "new", "-o", dir / "update"});
    RunResult r = spawn::run(argv, dir.path(), {spawn::Stream::File, c.err, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    // Progress counts as shown when both its text and the sequence that returns to the line's
    // start and clears it ("\r", then ESC [K) are present. The summary is judged apart, since
    // --quiet drops it even when --progress is given.
    EXPECT_EQ(r.err.find("entries, ") != std::string::npos && r.err.find("\r\033[K") != std::string::npos, c.shown)
        << r.err;
    EXPECT_EQ(r.err.find("parvane-build: wrote ") != std::string::npos, c.summary) << r.err;
  }
}

}  // namespace
