// The journal of temporary files: a kill at any service call of a run leaves
// nothing of ours after the next run, with or without unnamed files, and a
// journal or record that is not ours is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "builder/writer/update_file.h"
#include "engine/run.h"
#include "harness.h"
#include "in_process.h"
#include "package/extension.h"
#include "package/names.h"
#include "patches.h"
#include "platform/os2.h"

using harness::TempDir;

namespace {

std::string body(char seed, size_t size) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; i++) s[i] = char(seed + i * 13 % 71);
  return s;
}

std::pair<EntryRecord, std::string> link_entry(const char* name, const std::string& target) {
  ExtensionData x{};
  x.kind = EXT_SYMLINK;
  x.targetLength = uint16_t(target.size());
  std::memcpy(x.target, target.data(), target.size());
  std::string data(EXT_DATA_MAX, '\0');
  data.resize(extension_format(x, reinterpret_cast<uint8_t*>(data.data())));
  return {entry_record_make(ENT_EXTENSION, "", "", name), data};
}

// Every entry below root, links as "-> target" (never followed).
std::map<std::string, std::string> listing(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = e.path().string().substr(root.size() + 1);
    // The undo folder the run keeps is no leftover (the tree readers of
    // the tests leave it out too).
    if (rel.rfind(UNDO_FOLDER, 0) == 0) continue;
    if (e.is_symlink()) out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel + "/"] = "";
    else out[rel] = harness::read_file(e.path().string());
  }
  return out;
}

// The update of the kill test: files in groups, a backup, and links made
// and replacing a file and a link.
struct Scenario {
  std::string oldA = body('a', 9000), newA = body('A', 9100);
  std::string oldB = body('b', 5000), newB = body('B', 5200);
  std::string dataD = body('d', 3000);
  std::string update;

  explicit Scenario(const std::string& dir) : update(dir + "/update") {
    const std::vector<uint8_t> stream = harness::package_of(
        0, {harness::update_entry("A", "A.BAK", "A", oldA, newA), harness::add_entry("D", dataD),
            link_entry("L1", "D"), link_entry("L2", "A"), link_entry("L3", "nowhere"),
            harness::update_entry("B", "", "B", oldB, newB)});
    UpdateFileWriter w;
    std::string error;
    EXPECT_TRUE(w.open(harness::engine_path(), update, 5, &error, builder::PackageForm::Extended)) << error;
    w.write(stream.data(), stream.size());
    EXPECT_TRUE(w.finish(&error)) << error;
  }
  void lay_old(const std::string& dir) const {
    harness::write_file(dir + "/A", oldA);
    harness::write_file(dir + "/B", oldB);
    harness::write_file(dir + "/L2", "a file that becomes a link");
    EXPECT_EQ(symlink("old", (dir + "/L3").c_str()), 0);
  }
  std::map<std::string, std::string> expected() const {
    return {{"A", newA}, {"A.BAK", oldA}, {"B", newB}, {"D", dataD},
            {"L1", "-> D"}, {"L2", "-> A"}, {"L3", "-> nowhere"}};
  }
};

ULONG killAt, killSeen;
// The power-cut variant: the journal's length at its last flush (what a
// power cut keeps of it: its later records never reached the disk, while
// every name made or renamed stays, as on a file system that writes names
// out at once), and the journal's path.
bool powerCut;
off_t journalSynced;
std::string journalPath;

void kill_at_any_call(PlatformService service, HFILE hf, ULONG) {
  if (++killSeen == killAt) {
    if (powerCut) truncate(journalPath.c_str(), journalSynced);
    raise(SIGKILL);
  }
  FILEID id;
  struct stat st {};
  if (powerCut && service == SVC_FSYNC && DosQueryFileId(hf, &id) == NO_ERROR &&
      lstat(journalPath.c_str(), &st) == 0 && id.device == uint64_t(st.st_dev) && id.inode == uint64_t(st.st_ino))
    journalSynced = st.st_size;
}

// Kills a run at its nth service call, whatever the service (with a power
// cut: what the journal did not flush is lost too); false when the run
// ended before it.
bool killed_at(const Scenario& s, const std::string& dir, ULONG nth, bool unnamed, bool cut) {
  pid_t pid = fork();
  if (pid == 0) {
    platform_reset_calls();
    if (!unnamed) platform_make_unsupported(SVC_UNNAMED, true);
    killAt = nth;
    killSeen = 0;
    powerCut = cut;
    journalSynced = 0;
    journalPath = dir + "/_PARVANE.JNL";
    platform_set_trace(kill_at_any_call);
    harness::run_in_process(s.update, dir);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

// Kills (or cuts the power of) a run at each of its service calls in turn,
// with and without unnamed files, and runs the update again after each:
// the tree is the new one, with nothing of ours left.
void expect_nothing_left(bool cut) {
  TempDir scratch;
  Scenario s(scratch.path());
  for (bool unnamed : {true, false}) {
    int kills = 0;
    std::string strays;
    for (ULONG nth = 1;; nth++) {
      TempDir dir;
      s.lay_old(dir.path());
      if (!killed_at(s, dir.path(), nth, unnamed, cut)) break;
      kills++;
      platform_reset_calls();
      if (!unnamed) platform_make_unsupported(SVC_UNNAMED, true);
      EXPECT_EQ(harness::run_in_process(s.update, dir.path()), 0) << nth;
      platform_reset_calls();
      const auto after = listing(dir.path());
      if (after != s.expected()) {
        strays += " " + std::to_string(nth) + ":";
        for (const auto& [name, data] : after)
          if (!s.expected().count(name) || s.expected().at(name) != data) strays += " " + name;
      }
    }
    EXPECT_GT(kills, 60) << unnamed;
    EXPECT_EQ(strays, "") << (unnamed ? "with unnamed files" : "named from the start");
  }
}

TEST(Leftovers, AKillAtAnyCallLeavesNothingAfterTheNextRun) { expect_nothing_left(false); }

// Each name of ours is on the disk only after the journal's record of it:
// the record of a link, of a named temporary file, of a later name tried.
TEST(Leftovers, APowerCutAtAnyCallLeavesNothingAfterTheNextRun) { expect_nothing_left(true); }

// Writes a journal of one record: kind, the identity of the file under
// name (when there is one), name.
void plant_journal(const std::string& dir, char kind, const std::string& name, mode_t mode) {
  std::string j = "PVJRNL01";
  std::string record(276, '\0');
  record[0] = kind;
  struct stat st {};
  if (lstat((dir + "/" + name).c_str(), &st) == 0) {
    for (int i = 0; i < 8; i++) record[size_t(4 + i)] = char(uint64_t(st.st_dev) >> (8 * i));
    for (int i = 0; i < 8; i++) record[size_t(12 + i)] = char(uint64_t(st.st_ino) >> (8 * i));
  }
  std::memcpy(&record[20], name.data(), name.size());
  harness::write_file(dir + "/_PARVANE.JNL", j + record);
  chmod((dir + "/_PARVANE.JNL").c_str(), mode);
}

TEST(Leftovers, AJournalOrRecordNotOursIsLeftAloneAndSaid) {
  // A record carried out names a temporary name of ours in a journal this
  // user wrote and no one else may write; any other is left alone.
  struct Case {
    const char* what;
    char kind;
    const char* name;
    mode_t mode;
    bool removed;
  } cases[] = {
      {"a temporary file of ours", 'T', "_UPDTEMP.ABC", 0600, true},
      {"a name made after its record", 'N', "_UPDTEMP.ABC", 0600, true},
      {"a file that is no temporary file", 'T', "DATA", 0600, false},
      {"named before it was made, no temporary name", 'N', "DATA", 0600, false},
      {"lower-case letters", 'T', "_UPDTEMP.abc", 0600, false},
      {"a journal its group may write", 'T', "_UPDTEMP.ABC", 0620, false},
      {"a journal others may write", 'T', "_UPDTEMP.ABC", 0602, false},
  };
  TempDir scratch;
  const std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, {harness::add_entry("NEW", "new")}));
  for (const auto& c : cases) {
    TempDir dir;
    harness::write_file(dir / c.name, "victim");
    plant_journal(dir.path(), c.kind, c.name, c.mode);
    const std::string console = scratch / "console";
    platform_reset_calls();
    EXPECT_EQ(harness::run_in_process(update, dir.path(), console.c_str()), 0) << c.what;
    EXPECT_EQ(harness::exists(dir / c.name), !c.removed) << c.what;
    const std::string said = harness::read_file(console);
    EXPECT_EQ(said.find("Left alone") != std::string::npos, !c.removed) << c.what << said;
    EXPECT_EQ(harness::read_file(dir / "NEW"), "new") << c.what;
    // The run's own journal is gone; one that is not ours stays.
    EXPECT_EQ(harness::exists(dir / "_PARVANE.JNL"), c.mode != 0600) << c.what;
  }
}

// A record of the journal's layout: kind, device, inode, name.
std::string journal_record(char kind, uint64_t device, uint64_t inode, const std::string& name) {
  std::string record(276, '\0');
  record[0] = kind;
  for (int i = 0; i < 8; i++) record[size_t(4 + i)] = char(device >> (8 * i));
  for (int i = 0; i < 8; i++) record[size_t(12 + i)] = char(inode >> (8 * i));
  std::memcpy(&record[20], name.data(), name.size());
  return record;
}

TEST(Leftovers, AFileSystemMountedUnderAnotherDeviceNumberStillHasItsTemporaryFiles) {
  // A file system that got another device number since (FUSE, network and
  // btrfs file systems get one at each mount) keeps its inodes: the
  // journal's record of itself tells the old number from the new one.
  constexpr uint64_t THEN = 0x1234, ELSEWHERE = 0x5678;
  struct Case {
    const char* what;
    bool selfRecord;     // the journal begins with its own record
    bool selfInode;      // that record has the journal's inode
    uint64_t tempDevice;  // the temporary file's recorded device
    bool removed;
  } cases[] = {
      {"the journal's device renumbered", true, true, THEN, true},
      {"another file system's device", true, true, ELSEWHERE, false},
      {"no record of the journal itself", false, true, THEN, false},
      {"a record of another file as the journal", true, false, THEN, false},
  };
  TempDir scratch;
  const std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, {harness::add_entry("NEW", "new")}));
  for (const auto& c : cases) {
    TempDir dir;
    harness::write_file(dir / "_UPDTEMP.ABC", "a run's temporary file");
    const std::string journal = dir / "_PARVANE.JNL";
    harness::write_file(journal, "");
    struct stat self {}, temp {};
    ASSERT_EQ(stat(journal.c_str(), &self), 0);
    ASSERT_EQ(stat((dir / "_UPDTEMP.ABC").c_str(), &temp), 0);
    std::string j = "PVJRNL01";
    if (c.selfRecord) j += journal_record('J', THEN, c.selfInode ? self.st_ino : self.st_ino + 1, "");
    j += journal_record('T', c.tempDevice, temp.st_ino, "_UPDTEMP.ABC");
    harness::write_file(journal, j);
    chmod(journal.c_str(), 0600);
    platform_reset_calls();
    EXPECT_EQ(harness::run_in_process(update, dir.path()), 0) << c.what;
    EXPECT_EQ(harness::exists(dir / "_UPDTEMP.ABC"), !c.removed) << c.what;
    EXPECT_FALSE(harness::exists(dir / "_PARVANE.JNL")) << c.what;
  }
}

TEST(Leftovers, AJournalOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a journal owned by another user";
  TempDir scratch, dir;
  const std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, {harness::add_entry("NEW", "new")}));
  harness::write_file(dir / "_UPDTEMP.ABC", "root's file");
  plant_journal(dir.path(), 'T', "_UPDTEMP.ABC", 0600);
  ASSERT_EQ(chown((dir / "_PARVANE.JNL").c_str(), 65534, 65534), 0);
  EXPECT_EQ(harness::run_in_process(update, dir.path()), 0);
  EXPECT_TRUE(harness::exists(dir / "_UPDTEMP.ABC"));
}

TEST(Leftovers, AReaderOfTheInstallationCannotHoldItsLock) {
  // Another process that can only read the installation locks what it can
  // open: the directory, and the lock file of a run in progress, which it
  // cannot open at all. The update goes through.
  TempDir scratch, dir;
  const std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, {harness::add_entry("NEW", "new")}));
  const int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  ASSERT_EQ(flock(dirFd, LOCK_EX | LOCK_NB), 0);
  // The reader's lock on the directory stops nothing.
  EXPECT_EQ(harness::run_in_process(update, dir.path()), 0);
  EXPECT_EQ(harness::read_file(dir / "NEW"), "new");
  EXPECT_FALSE(harness::exists(dir / "_PARVANE.LCK"));
  // One who may write the installation holds its lock file: a second run
  // stops, changing nothing.
  const int lockFd = open((dir / "_PARVANE.LCK").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(flock(lockFd, LOCK_EX | LOCK_NB), 0);
  std::remove((dir / "NEW").c_str());
  EXPECT_EQ(harness::run_in_process(update, dir.path()), RUN_LOCKED);
  EXPECT_FALSE(harness::exists(dir / "NEW"));
  close(lockFd);
  close(dirFd);
}

}  // namespace
