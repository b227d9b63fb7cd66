// Add, delete and directory entries end to end, and names that would reach
// outside the installation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "patches.h"
#include "update/update.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

TEST(Add, Outcomes) {
  struct Case {
    const char* what;
    const char* name;
    std::string data;
    int sizeDelta;       // added to newSize
    int checksumDelta;   // added to newChecksum
    bool existed;        // a file was under the name before
    bool passes;
  } cases[] = {
      {"new file", "NEW.TXT", "hello\n", 0, 0, false, true},
      {"over an existing file", "NEW.TXT", "hello\n", 0, 0, true, true},
      {"empty file", "EMPTY", "", 0, 0, false, true},
      {"into a directory", "D\\F.TXT", "in d", 0, 0, false, true},
      {"one byte more than newSize", "NEW.TXT", "hello\n", -1, 0, true, false},
      {"wrong checksum", "NEW.TXT", "hello\n", 0, 1, true, false},
      {"large", "BIG.BIN", std::string(300000, 'b') + "end", 0, 0, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    mkdir((dir / "D").c_str(), 0777);
    std::string path = c.name;
    for (auto& ch : path)
      if (ch == '\\') ch = '/';
    if (c.existed) harness::write_file(dir / path, "the user's file");
    auto entry = harness::add_entry(c.name, c.data);
    entry.first.newSize = uint32_t(int(entry.first.newSize) + c.sizeDelta);
    entry.first.newChecksum = uint16_t(entry.first.newChecksum + c.checksumDelta);
    RunResult r = harness::run_package(harness::package_of(0, {entry}), dir.path());
    Transcript t = harness::run_start();
    t.adding(c.name).msg(c.passes ? MSG_SUCCESSFUL : MSG_ADD_FAILED);
    EXPECT_EQ(r.status, c.passes ? 0 : 1) << c.what;
    if (c.passes) {
      EXPECT_EQ(r.err, t.report(0, 0, 1, 0, 0, 0).bytes) << c.what;
      EXPECT_EQ(harness::read_file(dir / path), c.data) << c.what;
    } else {
      EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 0, 0, {c.name}).bytes) << c.what;
      // A failed add keeps what was there.
      EXPECT_EQ(harness::read_file(dir / path), "the user's file") << c.what;
    }
    EXPECT_FALSE(harness::exists(dir / "_UPDTEMP.AAA")) << c.what;
  }
}

TEST(Add, ScriptsAndProgramsBecomeExecutable) {
  struct Case {
    const char* name;
    std::string data;
    unsigned mode;
  } cases[] = {
      {"RUN.SH", "#!/bin/sh\necho hi\n", 0755},
      {"PROG", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(100, 0), 0755},
      {"README", "plain text\n", 0644},
  };
  for (const auto& c : cases) {
    TempDir dir;
    harness::run_package(harness::package_of(0, {harness::add_entry(c.name, c.data)}), dir.path());
    struct stat st;
    ASSERT_EQ(stat((dir / c.name).c_str(), &st), 0) << c.name;
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, c.mode & ~mask) << c.name;
  }
}

std::pair<EntryRecord, std::string> named_entry(uint8_t type, const char* name) {
  return {type == ENT_MKDIR ? entry_record_make(type, "", "", name) : entry_record_make(type, name, "", ""), ""};
}

// The line a delete or directory entry prints, and its outcome.
Transcript& entry_line(Transcript& t, uint8_t type, const char* name, bool done) {
  MessageIndex lead = type == ENT_DELETE ? MSG_DELETING : type == ENT_MKDIR ? MSG_CREATING_DIR : MSG_DELETING_DIR;
  MessageIndex failed =
      type == ENT_DELETE ? MSG_DELETE_FAILED : type == ENT_MKDIR ? MSG_MKDIR_FAILED : MSG_RMDIR_FAILED;
  return t.msg(lead).text(name).msg(done ? MSG_SUCCESSFUL : failed);
}

TEST(Entries, DeleteAndDirectoriesSucceedWhenTheirStateIsThere) {
  // What stands under the name before the entry; success when the entry's
  // wanted state is there afterwards, whoever made it.
  struct Case {
    const char* what;
    uint8_t type;
    const char* name;
    bool done;
  } cases[] = {
      {"delete of a file", ENT_DELETE, "FILE", true},
      {"delete of a file already gone", ENT_DELETE, "NEVER", true},
      // The user's directory is not the file to delete: it stays, and the
      // entry fails (a directory the package makes is another case, below).
      {"delete where a directory stands", ENT_DELETE, "EMPTY", false},
      {"mkdir of a new directory", ENT_MKDIR, "NEWDIR", true},
      {"mkdir of a directory already there", ENT_MKDIR, "EMPTY", true},
      {"mkdir where a file stands", ENT_MKDIR, "FILE", false},
      {"mkdir where a link to a directory stands", ENT_MKDIR, "TODIR", false},
      {"mkdir below a missing directory", ENT_MKDIR, "NONE\\SUB", false},
      {"rmdir of an empty directory", ENT_RMDIR, "EMPTY", true},
      {"rmdir of a directory already gone", ENT_RMDIR, "NEVER", true},
      {"rmdir where a file stands", ENT_RMDIR, "FILE", true},
      {"rmdir of a directory that holds a file", ENT_RMDIR, "FULL", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    harness::write_file(dir / "FILE", "x");
    mkdir((dir / "FULL").c_str(), 0777);
    harness::write_file(dir / "FULL/KEEP", "k");
    mkdir((dir / "EMPTY").c_str(), 0777);
    ASSERT_EQ(symlink("FULL", (dir / "TODIR").c_str()), 0);
    auto before = harness::tree(dir.path());
    RunResult r = harness::run_package(harness::package_of(0, {named_entry(c.type, c.name)}), dir.path());
    Transcript t = harness::run_start();
    entry_line(t, c.type, c.name, c.done);
    unsigned n = c.done ? 1 : 0;
    std::vector<std::string> failures;
    if (!c.done) failures = {c.name};
    t.report(c.type == ENT_MKDIR ? n : 0, c.type == ENT_RMDIR ? n : 0, 0, c.type == ENT_DELETE ? n : 0, 0, 0,
             failures);
    EXPECT_EQ(r.err, t.bytes) << c.what;
    EXPECT_EQ(r.status, c.done ? 0 : 1) << c.what;
    if (!c.done) {
      EXPECT_EQ(harness::tree(dir.path()), before) << c.what;
    }
  }
}

// A file that became a directory: the package deletes the file and makes the
// directory. Run again, the delete finds the package's own directory under
// its name, and the update still goes through, keeping it.
TEST(Entries, ADeleteMeetsTheDirectoryThePackageMakesOnARerun) {
  TempDir dir;
  harness::write_file(dir / "X", "the old file");
  auto package = harness::package_of(0, {named_entry(ENT_DELETE, "X"), named_entry(ENT_MKDIR, "X")});
  for (int run = 0; run < 2; run++) {
    RunResult r = harness::run_package(package, dir.path());
    Transcript t = harness::run_start();
    entry_line(t, ENT_DELETE, "X", true);
    entry_line(t, ENT_MKDIR, "X", true);
    t.report(1, 0, 0, 1, 0, 0);
    EXPECT_EQ(r.err, t.bytes) << "run " << run;
    EXPECT_EQ(r.status, 0) << "run " << run;
    struct stat st;
    EXPECT_TRUE(stat((dir / "X").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "run " << run;
  }
}

TEST(Entries, ARefusedDeleteOrDirectoryEntryFails) {
  // A directory the system will not change: read-only for a user, a
  // read-only mount for root, whom permissions do not stop.
  TempDir dir;
  mkdir((dir / "RO").c_str(), 0777);
  bool mounted = false;
  if (geteuid() == 0) {
    std::string mount = "mount -t tmpfs -o size=64k parvane-test " + (dir / "RO") + " 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted = true;
  }
  harness::write_file(dir / "RO/FILE", "x");
  mkdir((dir / "RO/EMPTY").c_str(), 0777);
  if (mounted) {
    std::string remount = "mount -o remount,ro " + (dir / "RO");
    ASSERT_EQ(std::system(remount.c_str()), 0);
  } else {
    chmod((dir / "RO").c_str(), 0555);
  }
  RunResult r = harness::run_package(harness::package_of(0, {named_entry(ENT_DELETE, "RO\\FILE"),
                                                             named_entry(ENT_MKDIR, "RO\\NEWDIR"),
                                                             named_entry(ENT_RMDIR, "RO\\EMPTY")}),
                                     dir.path());
  auto after = harness::tree(dir.path());
  if (mounted) {
    std::string umount = "umount " + (dir / "RO");
    EXPECT_EQ(std::system(umount.c_str()), 0);
  }
  Transcript t = harness::run_start();
  entry_line(t, ENT_DELETE, "RO\\FILE", false);
  entry_line(t, ENT_MKDIR, "RO\\NEWDIR", false);
  entry_line(t, ENT_RMDIR, "RO\\EMPTY", false);
  EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 0, 0, {"RO\\FILE", "RO\\NEWDIR", "RO\\EMPTY"}).bytes);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"RO/", ""}, {"RO/FILE", "x"}, {"RO/EMPTY/", ""}}));
}

TEST(Entries, NamesOutsideTheInstallationAreRefused) {
  TempDir outer;
  mkdir((outer / "inst").c_str(), 0777);
  harness::write_file(outer / "VICTIM", "outside");
  std::string inst = outer / "inst";
  harness::write_file(inst + "/F", "old");
  auto update = harness::update_entry("F", "", "..\\VICTIM", "old", "new");
  struct Case {
    std::pair<EntryRecord, std::string> entry;
    MessageIndex message;
    const char* shown;
    const char* listed;
  } cases[] = {
      {harness::add_entry("..\\VICTIM", "evil"), MSG_ADDING, "..\\VICTIM", "..\\VICTIM"},
      {harness::add_entry("C:\\VICTIM", "evil"), MSG_ADDING, "C:\\VICTIM", "C:\\VICTIM"},
      {harness::add_entry("\\tmp\\VICTIM", "evil"), MSG_ADDING, "\\tmp\\VICTIM", "\\tmp\\VICTIM"},
      {{entry_record_make(ENT_DELETE, "..\\VICTIM", "", ""), ""}, MSG_DELETING, "..\\VICTIM", "..\\VICTIM"},
      {{entry_record_make(ENT_MKDIR, "", "", "..\\NEWDIR"), ""}, MSG_CREATING_DIR, "..\\NEWDIR", "..\\NEWDIR"},
      {{entry_record_make(ENT_RMDIR, "..\\inst", "", ""), ""}, MSG_DELETING_DIR, "..\\inst", "..\\inst"},
      {update, MSG_VERIFYING, "F", "..\\VICTIM"},
  };
  for (const auto& c : cases) {
    RunResult r = harness::run_package(harness::package_of(0, {c.entry}), inst);
    Transcript t = harness::run_start();
    t.msg(c.message).text(c.shown).name_refused();
    EXPECT_EQ(r.status, 1) << c.shown;
    EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 0, 0, {c.listed}).bytes) << c.shown;
    EXPECT_EQ(harness::read_file(outer / "VICTIM"), "outside");
    EXPECT_EQ(harness::read_file(inst + "/F"), "old");
    EXPECT_FALSE(harness::exists(outer / "NEWDIR"));
  }
}

}  // namespace

namespace {

// A package may name more refused names than the run's table of marks
// holds (a list of stamps names hundreds, and a package has up to 65535
// entries): marking them never fills the table, so every later mark and
// lookup ends, and the marks that keep files (an old version a failed
// update still needs) are all kept.
TEST(Entries, RefusedNamesNeverFillTheTableOfMarks) {
  needed_old_reset();
  char name[32];
  for (uint32_t i = 0; i < 600000; i++) {
    snprintf(name, sizeof name, "..\\REFUSED%u", i);
    name_mark(MARK_REFUSED, name);
  }
  for (uint32_t i = 0; i < 65535; i++) {
    snprintf(name, sizeof name, "OLD%u.DAT", i);
    needed_old_add(name);
  }
  for (uint32_t i = 0; i < 65535; i++) {
    snprintf(name, sizeof name, "OLD%u.DAT", i);
    ASSERT_TRUE(needed_old_holds(name)) << name;
  }
  EXPECT_TRUE(name_marked(MARK_REFUSED, "..\\REFUSED0"));
  EXPECT_FALSE(needed_old_holds("OTHER.DAT"));
  needed_old_reset();
  EXPECT_FALSE(needed_old_holds("OLD0.DAT"));
}

}  // namespace
