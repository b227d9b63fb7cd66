// Add, delete and directory entries end to end, and names that would reach
// outside the installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"
#include "patches.h"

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
    t.msg(15).text(c.name).msg(c.passes ? 22 : 23);
    EXPECT_EQ(r.status, 0) << c.what;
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

TEST(Entries, DeleteAndDirectoriesReportSuccessWhateverTheSystemSaid) {
  TempDir dir;
  harness::write_file(dir / "GONE.TXT", "x");
  mkdir((dir / "FULL").c_str(), 0777);
  harness::write_file(dir / "FULL/KEEP", "k");
  mkdir((dir / "EMPTY").c_str(), 0777);
  mkdir((dir / "THERE").c_str(), 0777);
  std::vector<std::pair<EntryRecord, std::string>> entries = {
      {entry_record_make(ENT_DELETE, "GONE.TXT", "", ""), ""},
      {entry_record_make(ENT_DELETE, "NEVER.TXT", "", ""), ""},
      {entry_record_make(ENT_MKDIR, "", "", "NEWDIR"), ""},
      {entry_record_make(ENT_MKDIR, "", "", "THERE"), ""},
      {entry_record_make(ENT_RMDIR, "FULL", "", ""), ""},
      {entry_record_make(ENT_RMDIR, "EMPTY", "", ""), ""},
  };
  RunResult r = harness::run_package(harness::package_of(0, entries), dir.path());
  Transcript t = harness::run_start();
  t.msg(16).text("GONE.TXT").msg(22).msg(16).text("NEVER.TXT").msg(22);
  t.msg(13).text("NEWDIR").msg(22).msg(13).text("THERE").msg(22);
  t.msg(14).text("FULL").msg(22).msg(14).text("EMPTY").msg(22);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, t.report(2, 2, 0, 2, 0, 0).bytes);
  auto files = harness::tree(dir.path());
  EXPECT_EQ(files.count("GONE.TXT"), 0u);
  EXPECT_EQ(files.count("NEWDIR/"), 1u);
  EXPECT_EQ(files.count("FULL/KEEP"), 1u);
  EXPECT_EQ(files.count("EMPTY/"), 0u);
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
    int message;
    const char* shown;
    const char* listed;
  } cases[] = {
      {harness::add_entry("..\\VICTIM", "evil"), 15, "..\\VICTIM", "..\\VICTIM"},
      {harness::add_entry("C:\\VICTIM", "evil"), 15, "C:\\VICTIM", "C:\\VICTIM"},
      {harness::add_entry("\\tmp\\VICTIM", "evil"), 15, "\\tmp\\VICTIM", "\\tmp\\VICTIM"},
      {{entry_record_make(ENT_DELETE, "..\\VICTIM", "", ""), ""}, 16, "..\\VICTIM", "..\\VICTIM"},
      {{entry_record_make(ENT_MKDIR, "", "", "..\\NEWDIR"), ""}, 13, "..\\NEWDIR", "..\\NEWDIR"},
      {{entry_record_make(ENT_RMDIR, "..\\inst", "", ""), ""}, 14, "..\\inst", "..\\inst"},
      {update, 8, "F", "..\\VICTIM"},
  };
  for (const auto& c : cases) {
    RunResult r = harness::run_package(harness::package_of(0, {c.entry}), inst);
    Transcript t = harness::run_start();
    t.msg(c.message).text(c.shown).msg(5);
    EXPECT_EQ(r.status, 0) << c.shown;
    EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 0, 0, {c.listed}).bytes) << c.shown;
    EXPECT_EQ(harness::read_file(outer / "VICTIM"), "outside");
    EXPECT_EQ(harness::read_file(inst + "/F"), "old");
    EXPECT_FALSE(harness::exists(outer / "NEWDIR"));
  }
}

}  // namespace
