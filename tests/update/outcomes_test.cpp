// What an update does when things go wrong around it: a rename whose update
// fails, a backup under the new name, names that lead through links, and
// files that only look like the old or the new version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"
#include "in_process.h"
#include "patches.h"
#include "platform/os2.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

const std::string OLD = "The old version of the program.\n" + std::string(3000, 'o');
const std::string NEW = "The new version of the program!\n" + std::string(3000, 'o') + "tail";

std::pair<EntryRecord, std::string> delete_entry(const char* name) {
  return {entry_record_make(ENT_DELETE, name, "", ""), ""};
}

// --- A failed update keeps the old version that a later delete names ------

TEST(Rename, FailedUpdateKeepsTheOldFileAgainstItsDelete) {
  // The builder's rename: OLD.EXE patched into NEW.EXE, then OLD.EXE
  // deleted. The final rename fails (as on a full disk), and so do the
  // other ways an update can fail.
  struct Case {
    const char* what;
    std::string onDisk;       // OLD.EXE before the run
    PlatformService failing;  // SVC_COUNT: none
    MessageIndex message;     // what the update ends with
    const char* listed;
  } cases[] = {
      {"the rename into place fails", OLD, SVC_REPLACE, MSG_REPLACE_FAILED, "NEW.EXE"},
      {"the temporary file cannot be made", OLD, SVC_UNNAMED, MSG_REPLACE_FAILED, "NEW.EXE"},
      {"the old file is neither version", "edited by the user", SVC_COUNT, MSG_INVALID_FILE, "OLD.EXE"},
  };
  for (const auto& c : cases) {
    TempDir dir, scratch;
    harness::write_file(dir / "OLD.EXE", c.onDisk);
    std::string update = scratch / "update", console = scratch / "console";
    harness::make_update(update, harness::package_of(0, {harness::update_entry("OLD.EXE", "", "NEW.EXE", OLD, NEW),
                                                         delete_entry("old.exe")}));
    platform_reset_calls();
    if (c.failing != SVC_COUNT) platform_fail_call(c.failing, 1);
    harness::run_in_process(update, dir.path(), console.c_str());
    platform_reset_calls();
    Transcript t = harness::run_start();
    t.verifying("OLD.EXE");
    if (c.message == MSG_REPLACE_FAILED) t.updating("NEW.EXE");
    t.msg(c.message).deleting("old.exe").kept_update_failed();
    EXPECT_EQ(harness::without_undo_room(harness::read_file(console)), t.report(0, 0, 0, 0, 0, 0, {c.listed, "old.exe"}).bytes) << c.what;
    EXPECT_EQ(harness::tree(dir.path()), (std::map<std::string, std::string>{{"OLD.EXE", c.onDisk}})) << c.what;
  }
}

TEST(Rename, OnAFullFileSystemARerunWithRoomCompletes) {
  TempDir dir;
  std::string mount = "mount -t tmpfs -o size=64k parvane-test " + dir.path() + " 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string oldData(20000, 'a'), newData = std::string(30000, 'b');
  harness::write_file(dir / "OLD.EXE", oldData);
  // What is left of the file system cannot hold the new version.
  harness::write_file(dir / "FILLER", std::string(64 * 1024 - 20480 - 16384, 'f'));
  TempDir scratch;
  std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, {harness::update_entry("OLD.EXE", "", "NEW.EXE", oldData, newData),
                                                       delete_entry("OLD.EXE")}));
  RunResult full = harness::run_program(update, dir.path());
  auto during = harness::tree(dir.path());
  unlink((dir / "FILLER").c_str());
  RunResult again = harness::run_program(update, dir.path());
  auto after = harness::tree(dir.path());
  std::string umount = "umount " + dir.path();
  EXPECT_EQ(std::system(umount.c_str()), 0);
  Transcript t = harness::run_start();
  t.verifying("OLD.EXE").updating("NEW.EXE").unable_to_replace().deleting("OLD.EXE").kept_update_failed();
  EXPECT_EQ(full.err, t.report(0, 0, 0, 0, 0, 0, {"NEW.EXE", "OLD.EXE"}).bytes);
  EXPECT_EQ(during["OLD.EXE"], oldData);
  EXPECT_EQ(during.count("NEW.EXE"), 0u);
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"NEW.EXE", newData}})) << again.err;
}

TEST(Rename, ADeleteOfAnotherFileOrAfterSuccessGoesAhead) {
  TempDir dir;
  harness::write_file(dir / "OLD.EXE", OLD);
  harness::write_file(dir / "GONE.TXT", "x");
  harness::write_file(dir / "F.EXE", "neither version");
  RunResult r = harness::run_package(
      harness::package_of(0, {harness::update_entry("OLD.EXE", "", "NEW.EXE", OLD, NEW),
                              harness::update_entry("F.EXE", "", "F.EXE", OLD, NEW),
                              delete_entry("OLD.EXE"), delete_entry("GONE.TXT")}),
      dir.path());
  Transcript t = harness::run_start();
  t.verifying("OLD.EXE").updating("NEW.EXE").successful();
  t.verifying("F.EXE").invalid_file();
  t.deleting("OLD.EXE").successful().deleting("GONE.TXT").successful();
  EXPECT_EQ(r.err, t.report(0, 0, 0, 2, 1, 0, {"F.EXE"}).bytes);
  EXPECT_EQ(harness::tree(dir.path()),
            (std::map<std::string, std::string>{{"NEW.EXE", NEW}, {"F.EXE", "neither version"}}));
}

// --- A backup under the new name ---------------------------------------------

TEST(Backup, UnderTheNewNameNeverCostsTheNewVersion) {
  for (uint16_t flags : {uint16_t(0), PKG_DELETE_BACKUP}) {
    TempDir dir;
    harness::write_file(dir / "A.EXE", OLD);
    harness::write_file(dir / "B.EXE", "what was under the new name");
    RunResult r = harness::run_package(
        harness::package_of(flags, {harness::update_entry("A.EXE", "B.EXE", "B.EXE", OLD, NEW)}), dir.path());
    Transcript t = harness::run_start();
    t.verifying("A.EXE").updating("B.EXE").successful();
    EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 1, 0).bytes) << flags;
    EXPECT_EQ(harness::tree(dir.path()), (std::map<std::string, std::string>{{"B.EXE", NEW}})) << flags;
  }
}

TEST(Backup, UnderTheNewNameLeavesTheOldInPlaceWhenTheRenameFails) {
  TempDir dir, scratch;
  harness::write_file(dir / "A.EXE", OLD);
  harness::write_file(dir / "B.EXE", "what was under the new name");
  std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(PKG_DELETE_BACKUP,
                                                   {harness::update_entry("A.EXE", "b.exe", "B.EXE", OLD, NEW)}));
  platform_reset_calls();
  platform_fail_call(SVC_REPLACE, 1);
  harness::run_in_process(update, dir.path());
  platform_reset_calls();
  EXPECT_EQ(harness::tree(dir.path()), (std::map<std::string, std::string>{
                                           {"A.EXE", OLD}, {"B.EXE", "what was under the new name"}}));
}

// --- Names through links, and the root form ----------------------------------

struct LinkCase {
  const char* what;
  std::pair<EntryRecord, std::string> entry;
  uint16_t flags;
  MessageIndex message;  // the line's first message
  const char* shown;    // the name on that line
  const char* refused;
};

TEST(Links, NoEntryActsThroughADirectoryLink) {
  // LIB leads out of the installation; SUB is a real directory holding a
  // link UP back out. Every kind of entry and every name of an update is
  // tried through them.
  TempDir outer;
  const std::string inst = outer / "inst", out = outer / "elsewhere";
  auto backupInto = [](const char* backup) { return harness::update_entry("F.EXE", backup, "F.EXE", OLD, NEW); };
  LinkCase cases[] = {
      {"update of a file beyond the link", harness::update_entry("LIB\\V.EXE", "", "LIB\\V.EXE", OLD, NEW), 0,
       MSG_VERIFYING, "LIB\\V.EXE", "LIB\\V.EXE"},
      {"newName beyond the link", harness::update_entry("F.EXE", "", "LIB\\V.EXE", OLD, NEW), 0, MSG_VERIFYING, "F.EXE",
       "LIB\\V.EXE"},
      {"backupName beyond the link", backupInto("LIB\\V.EXE"), 0, MSG_VERIFYING, "F.EXE", "LIB\\V.EXE"},
      {"root-form backupName beyond the link", backupInto("\\LIB\\V.EXE"), PKG_DELETE_BACKUP, MSG_VERIFYING, "F.EXE",
       "\\LIB\\V.EXE"},
      {"newName behind a found subdirectory's link",
       harness::update_entry("S.EXE", "", "UP\\V.EXE", OLD, NEW), PKG_SEARCH_SUBDIRS, MSG_VERIFYING, "S.EXE",
       "SUB\\UP\\V.EXE"},
      {"add", harness::add_entry("LIB\\N.TXT", "new"), 0, MSG_ADDING, "LIB\\N.TXT", "LIB\\N.TXT"},
      {"delete", delete_entry("LIB\\V.EXE"), 0, MSG_DELETING, "LIB\\V.EXE", "LIB\\V.EXE"},
      {"mkdir", {entry_record_make(ENT_MKDIR, "", "", "LIB\\D"), ""}, 0, MSG_CREATING_DIR, "LIB\\D", "LIB\\D"},
      {"rmdir", {entry_record_make(ENT_RMDIR, "LIB\\EMPTY", "", ""), ""}, 0, MSG_DELETING_DIR, "LIB\\EMPTY",
       "LIB\\EMPTY"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(inst);
    std::filesystem::remove_all(out);
    mkdir(inst.c_str(), 0777);
    mkdir(out.c_str(), 0777);
    mkdir((out + "/EMPTY").c_str(), 0777);
    harness::write_file(out + "/V.EXE", OLD);
    harness::write_file(inst + "/F.EXE", OLD);
    mkdir((inst + "/SUB").c_str(), 0777);
    harness::write_file(inst + "/SUB/S.EXE", OLD);
    ASSERT_EQ(symlink("../elsewhere", (inst + "/LIB").c_str()), 0);
    ASSERT_EQ(symlink("../../elsewhere", (inst + "/SUB/UP").c_str()), 0);
    auto outsideBefore = harness::tree(out);
    RunResult r = harness::run_package(harness::package_of(c.flags, {c.entry}), inst);
    Transcript t = harness::run_start();
    t.msg(c.message).text(c.shown).name_refused();
    EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 0, 0, {c.refused}).bytes) << c.what;
    EXPECT_EQ(harness::tree(out), outsideBefore) << c.what;
    EXPECT_EQ(harness::read_file(inst + "/F.EXE"), OLD) << c.what;
    EXPECT_EQ(harness::read_file(inst + "/SUB/S.EXE"), OLD) << c.what;
  }
}

TEST(Links, ALinkAsTheLastNameIsNeverFollowed) {
  TempDir inst, out;
  harness::write_file(out / "V.EXE", OLD);
  ASSERT_EQ(symlink((out / "V.EXE").c_str(), (inst / "U.EXE").c_str()), 0);
  ASSERT_EQ(symlink((out / "V.EXE").c_str(), (inst / "A.TXT").c_str()), 0);
  ASSERT_EQ(symlink((out / "V.EXE").c_str(), (inst / "D.TXT").c_str()), 0);
  RunResult r = harness::run_package(
      harness::package_of(0, {harness::update_entry("U.EXE", "", "U.EXE", OLD, NEW), harness::add_entry("A.TXT", "added"),
                              delete_entry("D.TXT")}),
      inst.path());
  Transcript t = harness::run_start();
  t.verifying("U.EXE").invalid_file().adding("A.TXT").successful().deleting("D.TXT").successful();
  EXPECT_EQ(r.err, t.report(0, 0, 1, 1, 0, 0, {"U.EXE"}).bytes);
  EXPECT_EQ(harness::read_file(out / "V.EXE"), OLD);
  EXPECT_EQ(harness::read_file(inst / "A.TXT"), "added");  // the link replaced, not written through
  EXPECT_FALSE(harness::exists(inst / "D.TXT"));
}

TEST(Links, RootFormBackupNameIsFromTheInstallationRoot) {
  // The file is found in SUB; "\\BAK\\F.OLD" is BAK/F.OLD of the
  // installation, not of the file system, with or without the backup's
  // deletion afterwards. The absolute path of a file outside names
  // directories that the installation does not have: no backup can be made
  // there, so the update fails (unless the backup is not to be kept), and
  // the file outside stays.
  TempDir inst, out;
  harness::write_file(out / "VICTIM", "outside");
  std::string outside = out / "VICTIM";
  for (auto& ch : outside)
    if (ch == '/') ch = '\\';
  struct Case {
    const char* backup;
    uint16_t flags;
    bool updated;
    const char* backupAfter;  // where the old version is kept, "" for nowhere
    bool backupGone;          // the earlier backup BAK/F.OLD is gone
  } cases[] = {
      {"\\BAK\\F.OLD", 0, true, "BAK/F.OLD", false},
      {"\\BAK\\F.OLD", PKG_DELETE_BACKUP, true, "", true},
      {"\\F.OLD", 0, true, "F.OLD", false},
      {outside.c_str(), 0, false, "", false},
      {outside.c_str(), PKG_DELETE_BACKUP, true, "", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(inst.path());
    mkdir(inst.path().c_str(), 0777);
    mkdir((inst / "SUB").c_str(), 0777);
    mkdir((inst / "BAK").c_str(), 0777);
    harness::write_file(inst / "SUB/F.EXE", OLD);
    harness::write_file(inst / "BAK/F.OLD", "previous backup");
    RunResult r = harness::run_package(
        harness::package_of(PKG_SEARCH_SUBDIRS | c.flags, {harness::update_entry("F.EXE", c.backup, "F.EXE", OLD, NEW)}),
        inst.path());
    EXPECT_EQ(harness::read_file(out / "VICTIM"), "outside") << c.backup;
    EXPECT_EQ(harness::read_file(inst / "SUB/F.EXE"), c.updated ? NEW : OLD) << c.backup << r.err;
    if (*c.backupAfter) {
      EXPECT_EQ(harness::read_file(inst / c.backupAfter), OLD) << c.backup;
    }
    EXPECT_EQ(harness::exists(inst / "BAK/F.OLD"), !c.backupGone) << c.backup;
  }
}

// --- Files that only look like a version ----------------------------------------

TEST(Versions, TheSizeMustAgreeWithTheChecksum) {
  // NUL bytes in front leave the 16-bit checksum as it is.
  const std::string nuls(3, '\0');
  struct Case {
    const char* what;
    std::string onDisk;
    MessageIndex message;
  } cases[] = {
      {"the old version with NULs in front", nuls + OLD, MSG_INVALID_FILE},
      {"the new version with NULs in front", nuls + NEW, MSG_INVALID_FILE},
      {"the old version", OLD, MSG_SUCCESSFUL},
      {"the new version", NEW, MSG_UP_TO_DATE},
  };
  for (const auto& c : cases) {
    for (uint16_t flags : {uint16_t(0), PKG_VERIFY_FIRST}) {
      TempDir dir;
      harness::write_file(dir / "F.EXE", c.onDisk);
      RunResult r = harness::run_package(
          harness::package_of(flags, {harness::update_entry("F.EXE", "", "F.EXE", OLD, NEW)}), dir.path());
      EXPECT_NE(r.err.find(harness::MESSAGES[c.message]), std::string::npos) << c.what << r.err;
      EXPECT_EQ(harness::read_file(dir / "F.EXE"), c.message == MSG_SUCCESSFUL ? NEW : c.onDisk) << c.what;
    }
  }
}

TEST(Versions, APatchResultOfTheWrongSizeIsCorrupt) {
  // The output's checksum is right, but it has a NUL byte in front of the
  // new version: one byte more than newSize.
  TempDir dir;
  harness::write_file(dir / "F.EXE", OLD);
  auto entry = harness::update_entry("F.EXE", "", "F.EXE", OLD, NEW);
  std::vector<uint8_t> longer = harness::simple_patch(OLD, std::string(1, '\0') + NEW);
  entry.second.assign(longer.begin(), longer.end());
  RunResult r = harness::run_package(harness::package_of(0, {entry}), dir.path());
  Transcript t = harness::run_start();
  t.verifying("F.EXE").updating("F.EXE").updated_file_corrupt();
  EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 0, 0, {"F.EXE"}).bytes);
  EXPECT_EQ(harness::read_file(dir / "F.EXE"), OLD);
}

}  // namespace

namespace {

// --- Runs killed at a chosen moment -----------------------------------------------

// The service call at which the child dies, as a kill would end it: the
// first of that service that asks for at least killMinCount bytes.
PlatformService killService;
ULONG killMinCount;
void kill_at_call(PlatformService service, HFILE, ULONG count) {
  if (service == killService && count >= killMinCount) _exit(137);
}

// Runs the update in a child process with the given services unsupported,
// killed right before the first call of service for at least minCount
// bytes; true when it died there.
bool run_killed(const std::string& update, const std::string& dir, std::vector<PlatformService> unsupported,
                PlatformService service, ULONG minCount = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    platform_reset_calls();
    for (PlatformService s : unsupported) platform_make_unsupported(s, true);
    killService = service;
    killMinCount = minCount;
    platform_set_trace(kill_at_call);
    harness::run_in_process(update, dir);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 137;
}

TEST(Killed, LeftoversOfOursGoAtTheNextRunAndOnlyThey) {
  // Killed right before the finished temporary file is renamed into place,
  // with unnamed files or without (named from the start, killed while it is
  // written). A file of the user's that has such a name stays.
  struct Case {
    const char* what;
    std::vector<PlatformService> unsupported;
    PlatformService at;
    ULONG minCount;
  } cases[] = {
      {"named when finished", {}, SVC_REPLACE, 0},
      {"named from the start", {SVC_UNNAMED}, SVC_WRITE, 4096},  // a block of the file, not the journal
  };
  const std::string big = std::string(200000, 'x'), bigger = big + "more";
  for (const auto& c : cases) {
    TempDir dir, scratch;
    harness::write_file(dir / "F.EXE", big);
    harness::write_file(dir / "_UPDTEMP.AAA", "the user's");
    std::string update = scratch / "update";
    harness::make_update(update, harness::package_of(0, {harness::update_entry("F.EXE", "", "F.EXE", big, bigger)}));
    ASSERT_TRUE(run_killed(update, dir.path(), c.unsupported, c.at, c.minCount)) << c.what;
    auto killed = harness::tree(dir.path());
    EXPECT_EQ(killed.count("_UPDTEMP.AAB"), 1u) << c.what;
    EXPECT_EQ(killed["F.EXE"], big) << c.what;
    RunResult again = harness::run_program(update, dir.path());
    EXPECT_EQ(again.status, 0) << c.what << again.err;
    EXPECT_EQ(harness::tree(dir.path()),
              (std::map<std::string, std::string>{{"F.EXE", bigger}, {"_UPDTEMP.AAA", "the user's"}}))
        << c.what;
  }
}

TEST(Killed, WithoutHardLinksTheOldFileIsNeverWithoutAVersion) {
  // A backup where the file system has no hard links: with the atomic
  // exchange, the run is killed between the exchange and the move of the old
  // version to its backup name; without it, between that move and the
  // rename of the new version into place. Either way the next run completes
  // the update and the backup.
  struct Case {
    const char* what;
    std::vector<PlatformService> unsupported;
    PlatformService at;
    bool oldNameHeld;  // a version stays under F.EXE while killed
  } cases[] = {
      {"with the exchange", {SVC_LINK, SVC_UNNAMED}, SVC_MOVE, true},
      {"without the exchange", {SVC_LINK, SVC_UNNAMED, SVC_EXCHANGE}, SVC_REPLACE, false},
  };
  for (const auto& c : cases) {
    for (uint16_t flags : {uint16_t(0), PKG_VERIFY_FIRST}) {
      TempDir dir, scratch;
      harness::write_file(dir / "F.EXE", OLD);
      std::string update = scratch / "update";
      harness::make_update(update, harness::package_of(flags, {harness::update_entry("F.EXE", "F.BAK", "F.EXE", OLD, NEW)}));
      ASSERT_TRUE(run_killed(update, dir.path(), c.unsupported, c.at)) << c.what;
      auto killed = harness::tree(dir.path());
      if (c.oldNameHeld) {
        EXPECT_EQ(killed["F.EXE"], NEW) << c.what;
      } else {
        EXPECT_EQ(killed["F.BAK"], OLD) << c.what;
      }
      RunResult again = harness::run_program(update, dir.path());
      EXPECT_EQ(again.status, 0) << c.what << again.err;
      EXPECT_EQ(harness::tree(dir.path()), (std::map<std::string, std::string>{{"F.EXE", NEW}, {"F.BAK", OLD}}))
          << c.what;
    }
  }
}

TEST(Killed, WithoutHardLinksAnUninterruptedBackupIsWhole) {
  for (bool exchange : {true, false}) {
    TempDir dir, scratch;
    harness::write_file(dir / "F.EXE", OLD);
    std::string update = scratch / "update";
    harness::make_update(update, harness::package_of(0, {harness::update_entry("F.EXE", "F.BAK", "F.EXE", OLD, NEW)}));
    platform_reset_calls();
    platform_make_unsupported(SVC_LINK, true);
    platform_make_unsupported(SVC_UNNAMED, true);
    platform_make_unsupported(SVC_EXCHANGE, !exchange);
    EXPECT_EQ(harness::run_in_process(update, dir.path()), 0) << exchange;
    EXPECT_EQ(platform_call_count(SVC_EXCHANGE) > 0, true) << exchange;
    platform_reset_calls();
    EXPECT_EQ(harness::tree(dir.path()), (std::map<std::string, std::string>{{"F.EXE", NEW}, {"F.BAK", OLD}}))
        << exchange;
  }
}

}  // namespace
