// Files whose flushes are made together: the console lines and the failure
// list keep the package's order, entries that depend on a pending one wait
// for it, the group stays within its bound, a failure inside a group costs
// only its own entry, and a kill at any call of the run loses nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "builder/diff/delta.h"
#include "builder/writer/update_file.h"
#include "engine/run.h"
#include "harness.h"
#include "in_process.h"
#include "patches.h"
#include "package/extension.h"
#include "platform/os2.h"
#include "update/group.h"

using harness::TempDir;
using harness::Transcript;

namespace {

std::string body(char seed, size_t size) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; i++) s[i] = char(seed + i * 7 % 61);
  return s;
}

std::pair<EntryRecord, std::string> plain_entry(uint8_t type, const char* oldName, const char* newName) {
  return {entry_record_make(type, oldName, "", newName), ""};
}

TEST(Group, LinesAndFailuresKeepThePackageOrder) {
  // Entries that join a group, entries that end one, and entries that fail
  // or need nothing while others wait for their rename.
  std::string oldA = body('a', 5000), newA = body('A', 5200), newerA = body('x', 4000);
  std::string oldB = body('b', 3000), newB = body('B', 3100);
  std::string upToDate = body('u', 2000);
  std::string dataD = body('d', 7000), dataE = body('e', 100), dataH = body('h', 900);
  auto bad = harness::add_entry("BAD", "damaged");
  bad.first.newChecksum++;
  auto again = harness::update_entry("A", "", "A", newA, newerA);  // needs the first A in place
  std::vector<std::pair<EntryRecord, std::string>> entries = {
      harness::update_entry("A", "", "A", oldA, newA),
      harness::update_entry("MISSING", "", "MISSING", "x", "y"),
      harness::add_entry("D", dataD),
      harness::update_entry("U", "", "U", "older", upToDate),
      bad,
      plain_entry(5, "", ""),  // a type the engine skips
      harness::update_entry("B", "B.OLD", "B", oldB, newB),
      again,
      plain_entry(ENT_DELETE, "F", ""),
      harness::add_entry("E", dataE),
      plain_entry(ENT_MKDIR, "", "G"),
      harness::add_entry("G\\H", dataH),
  };
  TempDir dir;
  harness::write_file(dir / "A", oldA);
  harness::write_file(dir / "B", oldB);
  harness::write_file(dir / "U", upToDate);
  harness::write_file(dir / "BAD", "the user's");
  harness::write_file(dir / "F", "to delete");
  auto r = harness::run_package(harness::package_of(0, entries), dir.path());
  Transcript t = harness::run_start();
  t.verifying("A").updating("A").successful();
  t.verifying("MISSING").invalid_file();
  t.adding("D").successful();
  t.verifying("U").up_to_date();
  t.adding("BAD").unable_to_add();
  t.verifying("B").updating("B").successful();
  t.verifying("A").updating("A").successful();
  t.deleting("F").successful();
  t.adding("E").successful();
  t.creating_directory("G").successful();
  t.adding("G\\H").successful();
  EXPECT_EQ(r.status, RUN_ENTRIES_FAILED);
  EXPECT_EQ(r.err, t.report(1, 0, 3, 1, 3, 1, {"MISSING", "BAD"}).bytes);
  std::map<std::string, std::string> expected = {
      {"A", newerA}, {"B", newB}, {"B.OLD", oldB}, {"U", upToDate}, {"BAD", "the user's"},
      {"D", dataD},  {"E", dataE}, {"G/", ""},   {"G/H", dataH}};
  EXPECT_EQ(harness::tree(dir.path()), expected);
}

// The longest run of flushes without another call between them: the size of
// the largest group, and the journal's flush with it.
int flushRun, longestFlushRun;
void count_flush_runs(PlatformService service, HFILE, ULONG) {
  if (service == SVC_FSYNC) {
    if (++flushRun > longestFlushRun) longestFlushRun = flushRun;
  } else {
    flushRun = 0;
  }
}

TEST(Group, StaysWithinItsBoundAndEveryFileLands) {
  constexpr int ADDS = 2 * int(GROUP_ENTRIES_MAX) + 17;
  std::vector<std::pair<EntryRecord, std::string>> entries;
  std::vector<std::string> names, data;
  for (int i = 0; i < ADDS; i++) {
    char name[16];
    snprintf(name, sizeof name, "F%d", i);
    names.push_back(name);
    data.push_back(body(char('0' + i % 50), size_t(i % 9) * 100));
  }
  for (int i = 0; i < ADDS; i++) entries.push_back(harness::add_entry(names[size_t(i)].c_str(), data[size_t(i)]));
  TempDir dir, scratch;
  std::string update = scratch / "update", console = scratch / "console";
  harness::make_update(update, harness::package_of(0, entries));
  flushRun = longestFlushRun = 0;
  platform_reset_calls();
  platform_set_trace(count_flush_runs);
  EXPECT_EQ(harness::run_in_process(update, dir.path(), console.c_str(), false), 0);
  platform_set_trace(nullptr);
  EXPECT_EQ(longestFlushRun, int(GROUP_ENTRIES_MAX) + 1);
  Transcript t = harness::run_start();
  std::map<std::string, std::string> expected;
  for (int i = 0; i < ADDS; i++) {
    t.adding(names[size_t(i)]).successful();
    expected[names[size_t(i)]] = data[size_t(i)];
  }
  EXPECT_EQ(harness::without_undo_room(harness::read_file(console)), t.report(0, 0, ADDS, 0, 0, 0).bytes);
  EXPECT_EQ(harness::tree(dir.path()), expected);
}

// A cut in the run: the nth call of a service, where the trace hook below
// looks at the console's file or ends the run.
PlatformService cutService;
ULONG cutAt, cutSeen;
enum CutAction { CUT_LOOK, CUT_FLUSH_AND_LOOK, CUT_TERMINATE } cutAction;
std::string cutConsole, cutSeenText;
void cut_at_call(PlatformService service, HFILE, ULONG) {
  if (service != cutService || ++cutSeen != cutAt) return;
  if (cutAction == CUT_TERMINATE) raise(SIGTERM);
  if (cutAction == CUT_FLUSH_AND_LOOK) DosResetBuffer(HF_STDERR);
  cutSeenText = harness::read_file(cutConsole);
}

TEST(Group, ARedirectedTranscriptHoldsWhatHasLandedWhenTheRunIsCut) {
  // A full group, a second one, and a delete. The transcript to a file is
  // written out at the end of each group: when the second group starts
  // its flushes, the file holds every line of the first. A run ended by
  // SIGTERM anywhere leaves the bytes that an unbuffered console would
  // have written by then.
  constexpr int ADDS = int(GROUP_ENTRIES_MAX) + 5;
  std::vector<std::pair<EntryRecord, std::string>> entries;
  std::vector<std::string> names;
  for (int i = 0; i < ADDS; i++) {
    char name[16];
    snprintf(name, sizeof name, "F%d", i);
    names.push_back(name);
    entries.push_back(harness::add_entry(name, body(char('0' + i % 50), 300)));
  }
  entries.push_back(plain_entry(ENT_DELETE, "OLD", ""));
  TempDir scratch;
  std::string update = scratch / "update";
  cutConsole = scratch / "console";
  harness::make_update(update, harness::package_of(0, entries));
  auto run_cut = [&](PlatformService service, ULONG nth, CutAction action) {
    TempDir dir;
    harness::write_file(dir / "OLD", "to delete");
    cutService = service;
    cutAt = nth;
    cutSeen = 0;
    cutAction = action;
    cutSeenText.clear();
    platform_reset_calls();
    platform_set_trace(cut_at_call);
    // The undo's record and links aside: the counts are the group's.
    harness::run_in_process(update, dir.path(), cutConsole.c_str(), false);
    platform_set_trace(nullptr);
  };
  Transcript first = harness::run_start();
  for (int i = 0; i < int(GROUP_ENTRIES_MAX); i++) first.adding(names[size_t(i)]).successful();
  // The first group's flushes: its files' and the journal's.
  run_cut(SVC_FSYNC, GROUP_ENTRIES_MAX + 2, CUT_LOOK);
  EXPECT_EQ(cutSeenText, first.bytes);

  const struct {
    PlatformService service;
    ULONG nth;
  } cuts[] = {{SVC_REPLACE, 1}, {SVC_REPLACE, 64}, {SVC_FSYNC, GROUP_ENTRIES_MAX + 2},
              {SVC_REPLACE, GROUP_ENTRIES_MAX + 5}, {SVC_DELETE, 1}};
  for (const auto& c : cuts) {
    run_cut(c.service, c.nth, CUT_FLUSH_AND_LOOK);
    const std::string unbuffered = cutSeenText;
    ASSERT_FALSE(unbuffered.empty());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      run_cut(c.service, c.nth, CUT_TERMINATE);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.service << " " << c.nth;
    EXPECT_EQ(harness::read_file(cutConsole), unbuffered) << c.service << " " << c.nth;
  }
}

TEST(Group, FilesOfOneNameInTwoDirectoriesWaitTogetherUnlessTheSearchCouldMixThem) {
  // A\X and B\X are two files, unless the package searches subdirectories,
  // where an update of X may find either: then the second waits for the
  // first.
  struct Case {
    uint16_t flags;
    int longestGroup;
  } cases[] = {{0, 2 + 1}, {PKG_SEARCH_SUBDIRS, 1 + 1}};
  for (const auto& c : cases) {
    TempDir dir, scratch;
    mkdir((dir / "A").c_str(), 0777);
    mkdir((dir / "B").c_str(), 0777);
    std::string update = scratch / "update";
    harness::make_update(update, harness::package_of(c.flags, {harness::add_entry("A\\X", "one"),
                                                               harness::add_entry("B\\X", "two")}));
    flushRun = longestFlushRun = 0;
    platform_reset_calls();
    platform_set_trace(count_flush_runs);
    EXPECT_EQ(harness::run_in_process(update, dir.path(), "/dev/null", false), 0);
    platform_set_trace(nullptr);
    EXPECT_EQ(longestFlushRun, c.longestGroup) << c.flags;
    EXPECT_EQ(harness::read_file(dir / "A/X"), "one");
    EXPECT_EQ(harness::read_file(dir / "B/X"), "two");
  }
}

TEST(Group, ADeltaReadsWhatPendingEntriesMakeWithoutWaitingForThem) {
  // F's delta copies from OTHER and ADDED as the entries before it make
  // them: it reads their finished files, and all three land together. A
  // source that a pending entry touches otherwise (the backup it makes of
  // OTHER) has to hold what the entry leaves there: those two land first.
  std::string oldF = body('f', 5000), oldOther = body('o', 7000), newOther = body('O', 7000);
  std::string added = body('n', 3000);
  struct Case {
    const char* what;
    const char* backupName;  // OTHER's backup
    const char* source;      // F's source 1, and what it holds
    const std::string* content;
    int longestGroup;  // with the journal's flush
  } cases[] = {
      {"new versions", "", "OTHER", &newOther, 3 + 1},
      {"a backup", "OTHER.OLD", "OTHER.OLD", &oldOther, 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& from = *c.content;
    std::string newF = from.substr(500, 4000) + added.substr(0, 1000) + oldF.substr(0, 100);
    std::vector<uint8_t> delta;
    builder::DeltaEncoder enc(&delta, {{c.source, uint32_t(from.size())}, {"ADDED", uint32_t(added.size())}});
    enc.copy(1, 500, 4000);
    enc.copy(2, 0, 1000);
    enc.copy(0, 0, 100);
    enc.finish();
    TempDir dir, scratch;
    harness::write_file(dir / "F", oldF);
    harness::write_file(dir / "OTHER", oldOther);
    std::string update = scratch / "update";
    harness::make_update_ours(update,
                         harness::package_of(0, {harness::update_entry("OTHER", c.backupName, "OTHER", oldOther, newOther),
                                                 harness::add_entry("ADDED", added),
                                                 harness::delta_entry("F", oldF, newF, delta)}));
    flushRun = longestFlushRun = 0;
    platform_reset_calls();
    platform_set_trace(count_flush_runs);
    EXPECT_EQ(harness::run_in_process(update, dir.path(), "/dev/null", false), 0);
    platform_set_trace(nullptr);
    EXPECT_EQ(longestFlushRun, c.longestGroup);
    EXPECT_EQ(harness::read_file(dir / "F") == newF, true);
    EXPECT_EQ(harness::read_file(dir / "OTHER") == newOther, true);
  }
}

TEST(Group, AFailureInsideTheGroupCostsOnlyItsEntry) {
  // Three updates wait together; one step of the second fails.
  struct Case {
    const char* what;
    PlatformService failing;
    ULONG nth;  // counted from the start of the apply pass's group
  } cases[] = {
      {"its flush", SVC_FSYNC, 2},
      {"its naming", SVC_LINK, 2},
      {"its rename", SVC_REPLACE, 2},
  };
  std::string olds[3] = {body('1', 4000), body('2', 4000), body('3', 4000)};
  std::string news[3] = {body('4', 4100), body('5', 3900), body('6', 4000)};
  const char* names[3] = {"P", "Q", "R"};
  std::vector<std::pair<EntryRecord, std::string>> entries;
  for (int i = 0; i < 3; i++) entries.push_back(harness::update_entry(names[i], "", names[i], olds[i], news[i]));
  TempDir scratch;
  std::string update = scratch / "update", console = scratch / "console";
  harness::make_update(update, harness::package_of(0, entries));
  for (const auto& c : cases) {
    TempDir dir;
    for (int i = 0; i < 3; i++) harness::write_file(dir / names[i], olds[i]);
    platform_reset_calls();
    platform_fail_call(c.failing, c.nth);
    EXPECT_EQ(harness::run_in_process(update, dir.path(), console.c_str(), false), RUN_ENTRIES_FAILED) << c.what;
    platform_reset_calls();
    Transcript t = harness::run_start();
    t.verifying("P").updating("P").successful();
    t.verifying("Q").updating("Q").unable_to_replace();
    t.verifying("R").updating("R").successful();
    EXPECT_EQ(harness::without_undo_room(harness::read_file(console)), t.report(0, 0, 0, 0, 2, 0, {"Q"}).bytes) << c.what;
    std::map<std::string, std::string> expected = {{"P", news[0]}, {"Q", olds[1]}, {"R", news[2]}};
    EXPECT_EQ(harness::tree(dir.path()), expected) << c.what;
  }
}

// --- Kills at every call --------------------------------------------------

PlatformService killService;
ULONG killAt, killSeen;
void kill_at_call(PlatformService service, HFILE, ULONG) {
  if (service == killService && ++killSeen == killAt) raise(SIGKILL);
}

// The mode and exact time of a file, as the stamp entries set them.
struct Stamp {
  unsigned mode;
  int64_t seconds;
  long nanoseconds;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {unsigned(st.st_mode & 07777), int64_t(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

// Stamps named by handle (hf != 0: an open file) and by path.
ULONG stampsByPath;
void count_path_stamps(PlatformService service, HFILE hf, ULONG) {
  if ((service == SVC_SETFILEMODE || service == SVC_SETFILEINFO) && hf == 0) stampsByPath++;
}

TEST(Group, KilledAtAnyCallOfTheRunLosesNothing) {
  // Updates and adds that wait together, one with a backup, one that
  // replaces a user's file, a stamp of mode and time for a file still
  // waiting in the group, a delta that reads its old file through a map
  // and B's new version from B's file still waiting in the group, and a
  // delete that closes the group: the engine is killed at each call
  // of each service in turn, before the call acts, between the group's
  // flushes and its renames among them.
  std::string oldA = body('a', 9000), newA = body('A', 9100);
  std::string oldB = body('b', 6000), newB = body('B', 6000);
  std::string dataC = body('c', 4000), dataD = body('d', 3000);
  std::string oldE = body('e', 20000), newE;
  std::vector<uint8_t> delta;
  {
    builder::DeltaEncoder enc(&delta, {{"B", uint32_t(newB.size())}});
    enc.copy(0, 15000, 5000);
    enc.copy(0, 100, 7000);
    const uint8_t differences[] = {1, 2, 3, 4};
    enc.add(0, 9000, differences, sizeof differences);
    enc.copy(1, 1000, 2000);
    enc.finish();
    newE = oldE.substr(15000, 5000) + oldE.substr(100, 7000);
    for (int k = 0; k < 4; k++) newE += char(oldE[9000 + k] + differences[k]);
    newE += newB.substr(1000, 2000);
  }
  ExtensionData info{};
  info.kind = EXT_SET_INFO;
  info.flags = EXT_HAS_MODE | EXT_HAS_TIME;
  info.mode = 0751;
  info.mtimeSeconds = 1600000000;
  info.mtimeNanoseconds = 123456789;
  std::string infoData(EXT_DATA_MAX, '\0');
  infoData.resize(extension_format(info, reinterpret_cast<uint8_t*>(infoData.data())));
  const Stamp stampC{0751, 1600000000, 123456789};
  auto entries = std::vector<std::pair<EntryRecord, std::string>>{
      harness::update_entry("A", "A.BAK", "A", oldA, newA),
      harness::update_entry("B", "", "B", oldB, newB),
      harness::add_entry("C", dataC),
      {entry_record_make(ENT_EXTENSION, "", "", "C"), infoData},
      harness::add_entry("D", dataD),
      harness::delta_entry("E", oldE, newE, delta),
      plain_entry(ENT_DELETE, "F", ""),
  };
  TempDir scratch;
  std::string update = scratch / "update";
  {
    // A package of ours (its digest first), which may stamp modes and times.
    const std::vector<uint8_t> stream = harness::package_of(0, entries);
    UpdateFileWriter w;
    std::string error;
    ASSERT_TRUE(w.open(harness::engine_path(), update, 5, &error, builder::PackageForm::Extended)) << error;
    w.write(stream.data(), stream.size());
    ASSERT_TRUE(w.finish(&error)) << error;
  }
  auto lay_old = [&](const std::string& dir) {
    harness::write_file(dir + "/A", oldA);
    harness::write_file(dir + "/B", oldB);
    harness::write_file(dir + "/D", "the user's D");
    harness::write_file(dir + "/E", oldE);
    harness::write_file(dir + "/F", "to delete");
  };
  std::map<std::string, std::string> expected = {{"A", newA}, {"A.BAK", oldA}, {"B", newB},
                                                 {"C", dataC}, {"D", dataD}, {"E", newE}};
  ULONG calls[SVC_COUNT];
  {
    TempDir dir;
    lay_old(dir.path());
    platform_reset_calls();
    stampsByPath = 0;
    platform_set_trace(count_path_stamps);
    ASSERT_EQ(harness::run_in_process(update, dir.path()), 0);
    platform_set_trace(nullptr);
    for (int svc = 0; svc < SVC_COUNT; svc++) calls[svc] = platform_call_count(PlatformService(svc));
    ASSERT_EQ(harness::tree(dir.path()), expected);
    // The stamp went to C's open file, before its rename, and left the
    // group open; the delta's old file and B's waiting file were mapped.
    // The one stamp by name is the undo folder's own mode.
    EXPECT_EQ(stamp_of(dir / "C"), stampC);
    EXPECT_EQ(stampsByPath, 1u);
    EXPECT_EQ(calls[SVC_MAP], 2u);
  }
  int kills = 0;
  for (int svc = 0; svc < SVC_COUNT; svc++) {
    for (ULONG nth = 1; nth <= calls[svc]; nth++) {
      char what[64];
      snprintf(what, sizeof what, "killed at call %u of service %d", unsigned(nth), svc);
      TempDir dir;
      lay_old(dir.path());
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        platform_reset_calls();
        killService = PlatformService(svc);
        killAt = nth;
        killSeen = 0;
        platform_set_trace(kill_at_call);
        harness::run_in_process(update, dir.path());
        _exit(0);  // the call was not reached: the run completed
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << what;
      kills++;
      auto t = harness::tree(dir.path());
      auto one_of = [&](const char* name, const std::string& a, const std::string& b) {
        EXPECT_TRUE(t.count(name) && (t[name] == a || t[name] == b)) << what << ": " << name;
      };
      one_of("A", oldA, newA);
      one_of("B", oldB, newB);
      one_of("D", "the user's D", dataD);
      one_of("E", oldE, newE);
      EXPECT_TRUE(!t.count("C") || t["C"] == dataC) << what;
      // C lands with its stamp or not at all: its name comes only after
      // the stamp and the flush.
      EXPECT_TRUE(!t.count("C") || stamp_of(dir / "C") == stampC) << what;
      EXPECT_TRUE(!t.count("A.BAK") || t["A.BAK"] == oldA) << what;
      // Only a kill between naming a flushed file and renaming it leaves
      // it behind: one file, whole.
      int left = 0;
      for (const auto& [name, data] : t) {
        if (name.rfind("_UPDTEMP.", 0) != 0) continue;
        left++;
        EXPECT_TRUE(data == newA || data == newB || data == dataC || data == dataD || data == newE) << what;
      }
      EXPECT_LE(left, 1) << what;
      // A second run completes the tree.
      platform_reset_calls();
      EXPECT_EQ(harness::run_in_process(update, dir.path()), 0) << what;
      auto after = harness::tree(dir.path());
      for (auto it = after.begin(); it != after.end();)
        it = it->first.rfind("_UPDTEMP.", 0) == 0 ? after.erase(it) : std::next(it);
      EXPECT_EQ(after, expected) << what;
      EXPECT_EQ(stamp_of(dir / "C"), stampC) << what;
    }
  }
  EXPECT_GT(kills, 40);
}

}  // namespace
