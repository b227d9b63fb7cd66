// Update entries end to end: each outcome with its exact console lines, the
// files and their time stamps afterwards; the target search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "patches.h"
#include "platform/os2.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

// Both versions share the 5000-byte run of 'o' but differ in their first line and length: 5032
// bytes against 5036. Comparing whole contents therefore tells old, new and half-written files
// apart.
const std::string OLD = "The old version of the program.\n" + std::string(5000, 'o');
const std::string NEW = "The new version of the program!\n" + std::string(5000, 'o') + "tail";

// Whole seconds only. A file that cannot be read by stat gives -1, so a missing file fails the
// comparison with the expected stamp.
int64_t mtime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

// Each row runs one update entry in a fresh directory. The row alone decides both the expected
// console text and the expected files, so a new case needs only a new row as long as its
// lastMessage is handled in the switch below.
TEST(Update, Outcomes) {
  struct Case {
    const char* what;
    uint16_t flags;
    const char* backupName;
    const char* newName;
    std::string onDisk;      // content of F.EXE before, "" for none
    bool backupExisted;      // a file F.OLD was there before
    // Selects the expected transcript, the exit status and which file checks apply.
    int lastMessage;         // how the entry's line ends
    bool corrupt;            // the package's newChecksum is wrong
  } cases[] = {
      {"success with backup", 0, "F.OLD", "F.EXE", OLD, true, MSG_SUCCESSFUL, false},
      {"success with backup deleted", PKG_DELETE_BACKUP, "F.OLD", "F.EXE", OLD, true, MSG_SUCCESSFUL, false},
      {"in place without backup", 0, "", "F.EXE", OLD, false, MSG_SUCCESSFUL, false},
      {"to another name", 0, "", "G.EXE", OLD, false, MSG_SUCCESSFUL, false},
      {"to another name with backup", 0, "F.OLD", "G.EXE", OLD, false, MSG_SUCCESSFUL, false},
      {"already up to date", 0, "F.OLD", "F.EXE", NEW, false, MSG_UP_TO_DATE, false},
      {"missing", 0, "F.OLD", "F.EXE", "", false, MSG_INVALID_FILE, false},
      {"neither version", 0, "F.OLD", "F.EXE", "something else", false, MSG_INVALID_FILE, false},
      {"corrupt output", 0, "F.OLD", "F.EXE", OLD, true, MSG_CORRUPT, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // An empty onDisk creates no file at all, rather than an empty one, which is how the "missing"
    // row gets its missing target.
    if (!c.onDisk.empty()) harness::write_file(dir / "F.EXE", c.onDisk);
    if (c.backupExisted) harness::write_file(dir / "F.OLD", "previous backup");
    auto entry = harness::update_entry("F.EXE", c.backupName, c.newName, OLD, NEW);
    // Only the checksum in the record is altered. The patch data stays good, so the mismatch can
    // show only after the new version has been built, which is why this row still expects the
    // "updating" text first.
    if (c.corrupt) entry.first.newChecksum++;
    RunResult r = harness::run_package(harness::package_of(c.flags, {entry}), dir.path());
    // An entry already up to date is no failure: that run still ends with status 0.
    bool failed = c.lastMessage == MSG_INVALID_FILE || c.lastMessage == MSG_CORRUPT;
    EXPECT_EQ(r.status, failed ? 1 : 0) << c.what;

    Transcript t = harness::run_start();
    t.verifying("F.EXE");
    std::vector<std::string> failures;
    // These two fill the fifth and sixth counts of the report. The first four stay 0 because the
    // package holds a single update entry.
    unsigned updated = 0, upToDate = 0;
    switch (c.lastMessage) {
      case MSG_SUCCESSFUL: t.updating(c.newName).successful(); updated = 1; break;
      case MSG_UP_TO_DATE: t.up_to_date(); upToDate = 1; break;
      case MSG_INVALID_FILE: t.invalid_file(); failures = {"F.EXE"}; break;
      // A corrupt result is listed under the new name, an invalid target under the old one. Both
      // are F.EXE in the present rows, so a row that renames the file would be the first to tell
      // them apart.
      case MSG_CORRUPT: t.updating(c.newName).updated_file_corrupt(); failures = {c.newName}; break;
    }
    // The whole error output is compared byte for byte, so a stray space or line break fails the
    // row too.
    EXPECT_EQ(r.err, t.report(0, 0, 0, 0, updated, upToDate, failures).bytes) << c.what;

    auto files = harness::tree(dir.path());
    // Looking up an absent name in the map below yields an empty string, so a file that was not
    // made compares unequal to its expected content.
    std::string newName = c.newName, backup = c.backupName;
    if (c.lastMessage == MSG_SUCCESSFUL) {
      EXPECT_EQ(files[newName], NEW) << c.what;
      // The entry's time stamp: 2025-01-01 12:00:00 local time.
      EXPECT_EQ(mtime(dir / newName), platform_fdate_to_time(0x5A21, 0x6000)) << c.what;
      // A kept backup must hold OLD, not the "previous backup" text that lay there before. With
      // PKG_DELETE_BACKUP the name must be gone afterwards, even though the row began with a file
      // of that name.
      if (!backup.empty() && !(c.flags & PKG_DELETE_BACKUP)) {
        EXPECT_EQ(files[backup], OLD) << c.what;
      } else if (!backup.empty()) {
        EXPECT_FALSE(harness::exists(dir / backup)) << c.what;
      }
      // When the new version gets another name, the old file stays put unless a backup was asked
      // for. With "F.OLD" as backup F.EXE has moved there and is gone; with "" it is still there.
      if (newName != "F.EXE") {
        EXPECT_EQ(harness::exists(dir / "F.EXE"), backup.empty()) << c.what;
      }
    } else if (!c.onDisk.empty()) {
      // Whatever stopped the update, the target must be as it was. In the corrupt row the earlier
      // backup must survive as well, so a failed entry may not cost the user either file.
      EXPECT_EQ(files["F.EXE"], c.onDisk) << c.what;
      if (c.backupExisted) {
        EXPECT_EQ(files["F.OLD"], "previous backup") << c.what;
      }
    }
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // name begins with the prefix. It covers failed rows as well: the corrupt one must clean up
    // what it had built.
    for (const auto& [name, content] : files)
      EXPECT_EQ(name.rfind("_UPDTEMP", 0), std::string::npos) << c.what << ": " << name;
  }
}

// With AAA taken, the new version is built under a later name. AAB must be gone at the end because
// the finished file is renamed to its target.
TEST(Update, ExistingTemporaryFileIsLeftAlone) {
  TempDir dir;
  harness::write_file(dir / "F.EXE", OLD);
  harness::write_file(dir / "_UPDTEMP.AAA", "someone else's");
  RunResult r = harness::run_package(
      harness::package_of(0, {harness::update_entry("F.EXE", "", "F.EXE", OLD, NEW)}), dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(harness::read_file(dir / "F.EXE"), NEW);
  EXPECT_EQ(harness::read_file(dir / "_UPDTEMP.AAA"), "someone else's");
  EXPECT_FALSE(harness::exists(dir / "_UPDTEMP.AAB"));
}

TEST(Update, EveryKindOfTakenTemporaryNameIsPassedOver) {
  // A file, one in another case, a directory and a dangling link hold the
  // first four names: the new version takes the fifth, and each stays.
  TempDir dir;
  harness::write_file(dir / "F.EXE", OLD);
  harness::write_file(dir / "_UPDTEMP.AAA", "someone else's");
  // On a case-sensitive file system this does not clash with _UPDTEMP.AAB, so only a check that
  // ignores case passes over the name.
  harness::write_file(dir / "_updtemp.aab", "in lower case");
  ASSERT_EQ(mkdir((dir / "_UPDTEMP.AAC").c_str(), 0777), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "_UPDTEMP.AAD").c_str()), 0);
  // An update and an add both go through temporary names, so both kinds of entry are run against
  // the taken ones.
  RunResult r = harness::run_package(
      harness::package_of(0, {harness::update_entry("F.EXE", "", "F.EXE", OLD, NEW),
                              harness::add_entry("N.TXT", "added")}),
      dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(harness::tree(dir.path()),
            (std::map<std::string, std::string>{{"F.EXE", NEW},
                                                {"N.TXT", "added"},
                                                {"_UPDTEMP.AAA", "someone else's"},
                                                {"_updtemp.aab", "in lower case"},
                                                {"_UPDTEMP.AAC/", ""},
                                                {"_UPDTEMP.AAD", ""}}));
  // The tree shows the dangling link only as an empty entry, so its target is read separately.
  // readlink adds no terminator: the zeroed array and the byte held back supply it. The 7 is the
  // length of "nowhere".
  char link[16] = {};
  EXPECT_EQ(readlink((dir / "_UPDTEMP.AAD").c_str(), link, sizeof link - 1), 7);
  EXPECT_STREQ(link, "nowhere");
}

// The directory in which the search finds the old version is put before the new name and the
// backup name alike: D\F.OLD becomes DEEP\SUB\D\F.OLD.
TEST(Update, DeepSearchRewritesTheNames) {
  struct Case {
    const char* backupName;
    const char* backupAfter;  // where the backup ends up, "" for none
  } cases[] = {
      {"D\\F.OLD", "DEEP/SUB/D/F.OLD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    mkdir((dir / "D").c_str(), 0777);
    mkdir((dir / "DEEP").c_str(), 0777);
    mkdir((dir / "DEEP/SUB").c_str(), 0777);
    mkdir((dir / "DEEP/SUB/D").c_str(), 0777);
    // A file does lie at the package's own path, but its content matches neither version. The
    // search must go on past it and leave it unchanged.
    harness::write_file(dir / "D/F.EXE", "neither version");
    harness::write_file(dir / "DEEP/SUB/D/F.EXE", OLD);
    RunResult r = harness::run_package(
        harness::package_of(PKG_SEARCH_SUBDIRS,
                            {harness::update_entry("D\\F.EXE", c.backupName, "D\\F.EXE", OLD, NEW)}),
        dir.path());
    Transcript t = harness::run_start();
    // The verifying text carries the name from the package, the updating text the name that was
    // found.
    t.verifying("D\\F.EXE").updating("DEEP\\SUB\\D\\F.EXE").successful();
    EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 1, 0).bytes);
    EXPECT_EQ(harness::read_file(dir / "D/F.EXE"), "neither version");
    EXPECT_EQ(harness::read_file(dir / "DEEP/SUB/D/F.EXE"), NEW);
    if (*c.backupAfter) {
      EXPECT_EQ(harness::read_file(dir / c.backupAfter), OLD);
    }
  }
}

// Both copies hold OLD and would be updated if the search reached them. The root has no F.EXE of
// its own, so the entry must end as an invalid file.
TEST(Update, SearchSkipsDotDirectoriesAndLinks) {
  TempDir dir;
  mkdir((dir / ".hidden").c_str(), 0777);
  harness::write_file(dir / ".hidden/F.EXE", OLD);
  TempDir elsewhere;
  harness::write_file(elsewhere / "F.EXE", OLD);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "LINK").c_str()), 0);
  RunResult r = harness::run_package(
      harness::package_of(PKG_SEARCH_SUBDIRS, {harness::update_entry("F.EXE", "", "F.EXE", OLD, NEW)}),
      dir.path());
  Transcript t = harness::run_start();
  t.verifying("F.EXE").invalid_file();
  EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 0, 0, {"F.EXE"}).bytes);
  EXPECT_EQ(harness::read_file(elsewhere / "F.EXE"), OLD);
  EXPECT_EQ(harness::read_file(dir / ".hidden/F.EXE"), OLD);
}

TEST(Update, LowerCaseFilesAreFoundByUpperCaseNames) {
  TempDir dir;
  mkdir((dir / "bin").c_str(), 0777);
  harness::write_file(dir / "bin/prog.exe", OLD);
  RunResult r = harness::run_package(
      harness::package_of(0, {harness::update_entry("BIN\\PROG.EXE", "BIN\\PROG.BAK", "BIN\\PROG.EXE",
                                                    OLD, NEW)}),
      dir.path());
  EXPECT_EQ(r.status, 0);
  auto files = harness::tree(dir.path());
  // Files already there keep their spelling on disk, and the backup, being new, takes the
  // package's spelling inside the existing bin directory. The count below also rules out a second
  // PROG.EXE beside prog.exe.
  EXPECT_EQ(files["bin/prog.exe"], NEW);
  EXPECT_EQ(files["bin/PROG.BAK"], OLD);
  EXPECT_EQ(files.size(), 3u);  // bin/, bin/prog.exe, bin/PROG.BAK
}

// Every directory whose names differ in case from the package's is read
// through the C library's directory streams, which the engine's heap holds:
// many of them, one after the other, each block made and given back.
TEST(Update, FilesInManyDirectoriesAreFoundByNamesOfAnotherCase) {
  TempDir dir;
  constexpr int DIRS = 300;
  std::vector<std::pair<EntryRecord, std::string>> entries;
  for (int i = 0; i < DIRS; i++) {
    const std::string d = "dir" + std::to_string(i);
    mkdir((dir / d).c_str(), 0777);
    // The number at the end makes each file's content its own, so a result written to the wrong
    // directory is noticed: dir7 must go from OLD plus "7" to NEW plus "7".
    harness::write_file(dir / (d + "/prog.exe"), OLD + std::to_string(i));
    const std::string name = "DIR" + std::to_string(i) + "\\PROG.EXE";
    entries.push_back(harness::update_entry(name.c_str(), "", name.c_str(), OLD + std::to_string(i), NEW + std::to_string(i)));
  }
  RunResult r = harness::run_package(harness::package_of(0, entries), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  auto files = harness::tree(dir.path());
  for (int i = 0; i < DIRS; i++)
    EXPECT_EQ(files["dir" + std::to_string(i) + "/prog.exe"], NEW + std::to_string(i)) << i;
  // 300 directories and 300 files make 600 entries. A leftover temporary file or a second
  // directory in upper case would raise the count.
  EXPECT_EQ(files.size(), size_t(2 * DIRS));
}

TEST(Update, KeepsThePermissionBitsOfTheFileItReplaces) {
  TempDir dir;
  harness::write_file(dir / "RUN.SH", OLD);
  // Set by chmod after the file is made, since the umask could take bits away from a creation
  // mode. An unusual value such as 0751 is unlikely to arise from a default.
  chmod((dir / "RUN.SH").c_str(), 0751);
  harness::run_package(
      harness::package_of(0, {harness::update_entry("RUN.SH", "", "RUN.SH", OLD, NEW)}), dir.path());
  struct stat st;
  ASSERT_EQ(stat((dir / "RUN.SH").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(harness::read_file(dir / "RUN.SH"), NEW);
}

// Verification goes through all the update entries before it gives up, so both missing targets are
// listed, not just the first. The directory entry between them prints nothing in this pass.
TEST(Verify, ReportsEachTargetAndStopsOnMissingOnes) {
  TempDir dir;
  harness::write_file(dir / "A.EXE", OLD);
  harness::write_file(dir / "B.EXE", NEW);
  auto a = harness::update_entry("A.EXE", "", "A.EXE", OLD, NEW);
  auto b = harness::update_entry("B.EXE", "", "B.EXE", OLD, NEW);
  auto c = harness::update_entry("C.EXE", "", "C.EXE", OLD, NEW);
  auto d = harness::update_entry("SUB\\D.EXE", "", "SUB\\D.EXE", OLD, NEW);
  auto mk = std::pair{entry_record_make(ENT_MKDIR, "", "", "X"), std::string()};
  RunResult r = harness::run_package(harness::package_of(PKG_VERIFY_FIRST, {a, b, mk, c, d}), dir.path());
  Transcript t;
  t.banner().newline().newline();
  t.verifying("A.EXE").verified();
  t.verifying("B.EXE").up_to_date();
  t.verifying("C.EXE").invalid_file();
  t.verifying("SUB\\D.EXE").invalid_file();
  t.invalid_or_missing_files().failure_list({"C.EXE", "SUB\\D.EXE"}).newline().newline();
  // An exit status keeps only the low eight bits, so -3 is seen as 256 - 3 = 253.
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.err, t.bytes);
  // A.EXE was verified and could have been updated. That it is still old, and that X was not made,
  // shows the apply pass did not begin.
  EXPECT_EQ(harness::read_file(dir / "A.EXE"), OLD);
  EXPECT_FALSE(harness::exists(dir / "X"));
}

TEST(Verify, PassThenApply) {
  TempDir dir;
  harness::write_file(dir / "A.EXE", OLD);
  RunResult r = harness::run_package(
      harness::package_of(PKG_VERIFY_FIRST, {harness::update_entry("A.EXE", "", "A.EXE", OLD, NEW)}),
      dir.path());
  Transcript t;
  t.banner().newline().newline();
  t.verifying("A.EXE").verified();
  // The line break stands between the two passes, so the transcript is built by hand here. The
  // target is then verified a second time as part of applying it.
  t.newline();
  t.verifying("A.EXE").updating("A.EXE").successful();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, t.report(0, 0, 0, 0, 1, 0).bytes);
}

// The status must not depend on how many targets are missing: a count of 300 cut to eight bits
// would read as 44.
TEST(Verify, ManyMissingTargetsStillEndWithMinus3) {
  std::vector<std::pair<EntryRecord, std::string>> entries;
  for (int i = 0; i < 300; i++) {
    std::string name = "MISSING" + std::to_string(i) + ".EXE";
    entries.push_back(harness::update_entry(name.c_str(), "", name.c_str(), OLD, NEW));
  }
  TempDir dir;
  RunResult r = harness::run_package(harness::package_of(PKG_VERIFY_FIRST, entries), dir.path());
  EXPECT_EQ(r.status, 253);
}

}  // namespace

namespace {

TEST(Update, MovedFileAlreadyInPlaceIsUpToDateOnASecondRun) {
  // An update that moves OLD.EXE to NEW.EXE, then deletes OLD.EXE: run twice,
  // with and without a verify pass.
  for (uint16_t flags : {uint16_t(0), PKG_VERIFY_FIRST}) {
    TempDir dir;
    harness::write_file(dir / "OLD.EXE", OLD);
    // The update names no backup, so OLD.EXE is still there after it and the delete entry has
    // something to remove on the first run.
    std::vector<uint8_t> stream = harness::package_of(
        flags, {harness::update_entry("OLD.EXE", "", "NEW.EXE", OLD, NEW),
                {entry_record_make(ENT_DELETE, "OLD.EXE", "", ""), ""}});
    ASSERT_EQ(harness::run_package(stream, dir.path()).status, 0);
    RunResult again = harness::run_package(stream, dir.path());
    Transcript t;
    t.banner().newline().newline();
    if (flags) t.verifying("OLD.EXE").up_to_date();
    t.newline();
    // On the second run OLD.EXE is gone, but NEW.EXE already holds the new version, which counts
    // as up to date. Deleting the absent OLD.EXE is reported as successful and still counted,
    // hence the 1 for deletions.
    t.verifying("OLD.EXE").up_to_date().deleting("OLD.EXE").successful();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, t.report(0, 0, 0, 1, 0, 1).bytes);
    EXPECT_EQ(harness::tree(dir.path()), (std::map<std::string, std::string>{{"NEW.EXE", NEW}}));
  }
}

}  // namespace

namespace {

TEST(Update, TemporaryFileLiesBesideItsTarget) {
  TempDir dir;
  mkdir((dir / "SUB").c_str(), 0777);
  harness::write_file(dir / "SUB/F.EXE", OLD);
  // The taken name is in SUB and not in the root, so it stands in the way of names tried beside
  // the target.
  harness::write_file(dir / "SUB/_UPDTEMP.AAA", "someone else's");
  RunResult r = harness::run_package(
      harness::package_of(0, {harness::update_entry("SUB\\F.EXE", "", "SUB\\F.EXE", OLD, NEW),
                              harness::add_entry("SUB\\N.TXT", "added")}),
      dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(harness::tree(dir.path()),
            (std::map<std::string, std::string>{{"SUB/", ""},
                                                {"SUB/F.EXE", NEW},
                                                {"SUB/N.TXT", "added"},
                                                {"SUB/_UPDTEMP.AAA", "someone else's"}}));
}

TEST(Update, TargetOnAnotherFileSystemIsUpdated) {
  // A subdirectory that is a mount point of its own: the rename into place
  // stays within it. Needs the right to mount a tmpfs.
  TempDir dir;
  mkdir((dir / "MNT").c_str(), 0777);
  std::string mount = "mount -t tmpfs -o size=4m parvane-test " + (dir / "MNT") + " 2>/dev/null";
  // A nonzero result covers both a missing right to mount and a missing mount command. Either way
  // the test is skipped, not failed.
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  harness::write_file(dir / "MNT/F.EXE", OLD);
  RunResult r = harness::run_package(
      harness::package_of(0, {harness::update_entry("MNT\\F.EXE", "MNT\\F.BAK", "MNT\\F.EXE", OLD, NEW),
                              harness::add_entry("MNT\\N.TXT", "added")}),
      dir.path());
  // Read before unmounting, because the contents of a tmpfs vanish with it.
  auto files = harness::tree(dir.path());
  std::string umount = "umount " + (dir / "MNT");
  // Unmounted ahead of the remaining checks, since a directory cannot be removed while something
  // is mounted on it.
  EXPECT_EQ(std::system(umount.c_str()), 0);
  EXPECT_EQ(r.status, 0);
  // A rename cannot cross file systems, so these results need the temporary file and the backup to
  // be on the mounted one, with the target.
  EXPECT_EQ(files["MNT/F.EXE"], NEW);
  EXPECT_EQ(files["MNT/F.BAK"], OLD);
  EXPECT_EQ(files["MNT/N.TXT"], "added");
}

}  // namespace
