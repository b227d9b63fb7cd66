// Directories the update cannot write in: the temporary names are tried
// again only when taken, a read-only installation stops before its first
// entry, a check says which directories cannot be written, and each failure
// keeps the system's reason with it.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "in_process.h"
#include "patches.h"
#include "report/report.h"
#include "update/temp_file.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

// The reasons of the failure list, in its order.
std::vector<int> failure_reasons() {
  std::vector<int> reasons;
  for (uint32_t at = 0; at < failure_list.writePos; at += FAILURE_RECORD_HEAD + get_le16(failure_list.area + at))
    reasons.push_back(failure_reason_at(failure_list, at));
  return reasons;
}

TEST(TempNames, OnlyATakenNameMovesOnToTheNext) {
  struct Case {
    const char* what;
    bool taken;        // _UPDTEMP.AAA exists
    bool failCreate;   // the first creation fails for another reason
    bool made;
    const char* name;  // the name made
    ULONG calls;       // creations tried: a name seen taken is passed over untried
  } cases[] = {
      {"a free name", false, false, true, "_UPDTEMP.AAA", 1},
      {"a taken name", true, false, true, "_UPDTEMP.AAB", 1},
      {"a refused creation", false, true, false, nullptr, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.taken) harness::write_file(dir / "_UPDTEMP.AAA", "not ours");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    platform_forget_directories();
    platform_reset_calls();
    DosClearLastReason();
    if (c.failCreate) platform_fail_call(SVC_SYMLINK, 1);
    bool made = make_temp_link("LINK", "target", "", 0);
    ULONG calls = platform_call_count(SVC_SYMLINK);
    platform_reset_calls();
    platform_forget_directories();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(made, c.made) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    if (c.made) {
      EXPECT_STREQ(tempName, c.name) << c.what;
    } else {
      EXPECT_EQ(DosQueryLastReason(), EACCES) << c.what;
      EXPECT_FALSE(harness::exists(dir / "_UPDTEMP.AAB")) << c.what;
    }
  }
}

// The failure list keeps why each entry failed: the system's reason, or none
// for a failure of the package's own checks.
TEST(Reasons, EachFailureKeepsItsReason) {
  TempDir dir, scratch;
  mkdir((dir / "DIR").c_str(), 0777);
  auto bad = harness::add_entry("BAD.TXT", "data");
  bad.first.newChecksum = uint16_t(bad.first.newChecksum + 1);
  std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, {harness::add_entry("NEW.TXT", "new"),
                                                       {entry_record_make(ENT_DELETE, "DIR", "", ""), ""},
                                                       bad}));
  platform_reset_calls();
  // The first file made for an entry is the add's.
  platform_fail_call(SVC_UNNAMED, 1);
  EXPECT_EQ(harness::run_in_process(update, dir.path()), RUN_ENTRIES_FAILED);
  platform_reset_calls();
  EXPECT_EQ(failure_reasons(), (std::vector<int>{EACCES, EISDIR, 0}));
}

// Runs argv in dir as a user who is not root (nobody, when the test runs as
// root, whom access rights bind as they bind any user).
RunResult run_as_user(std::vector<std::string> argv, const std::string& dir) {
  if (geteuid() == 0) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return harness::run_command(argv, dir);
}

TEST(Unwritable, ADirectoryTheUserCannotWriteFailsItsEntriesAtOnceAndTheCheckSaysSo) {
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
  TempDir dir, scratch;
  chmod(dir.path().c_str(), 0777);
  chmod(scratch.path().c_str(), 0755);
  mkdir((dir / "RO").c_str(), 0555);
  std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, {harness::add_entry("RO\\NEW.TXT", "new"),
                                                       harness::add_entry("RO\\TWO.TXT", "two"),
                                                       harness::add_entry("OK.TXT", "ok")}));
  chmod(update.c_str(), 0755);

  RunResult check = run_as_user({update, "--check"}, dir.path());
  // A check ends before the apply pass and its line break.
  Transcript c;
  c.banner().newline().newline();
  c.adding("RO\\NEW.TXT").directory_not_writable("RO").adding("RO\\TWO.TXT").adding("OK.TXT");
  c.check_complete().failure_list({"RO"}).newline().newline();
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, c.bytes);

  RunResult r = run_as_user({update}, dir.path());
  Transcript t = harness::run_start();
  t.adding("RO\\NEW.TXT").unable_to_add().adding("RO\\TWO.TXT").unable_to_add().adding("OK.TXT").successful();
  EXPECT_EQ(r.status, 1);
  // OK.TXT, new in a directory of root's, belongs to the user who made it.
  EXPECT_EQ(r.err, t.report(0, 0, 1, 0, 0, 0, {"RO\\NEW.TXT", "RO\\TWO.TXT"}, 1).bytes);
  EXPECT_EQ(harness::tree(dir / "RO").size(), 0u);
}

// A bind mount made read-only over a scratch copy: root alone may make one.
struct ReadOnlyMount {
  TempDir source, target;
  bool mounted = false;
  ReadOnlyMount() {
    mounted = mount(source.path().c_str(), target.path().c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted && mount(nullptr, target.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      umount2(target.path().c_str(), MNT_DETACH);
      mounted = false;
    }
  }
  ~ReadOnlyMount() {
    if (mounted) umount2(target.path().c_str(), MNT_DETACH);
  }
};

TEST(Unwritable, AReadOnlyInstallationStopsBeforeTheFirstEntry) {
  TempDir scratch;
  std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, {harness::add_entry("NEW.TXT", "new"),
                                                       {entry_record_make(ENT_DELETE, "OLD.TXT", "", ""), ""}}));
  ReadOnlyMount ro;
  if (!ro.mounted) GTEST_SKIP() << "no read-only bind mount can be made here (it needs root)";
  harness::write_file(ro.source / "OLD.TXT", "old");
  auto before = harness::tree(ro.target.path());
  RunResult r = harness::run_program(update, ro.target.path());
  Transcript t;
  t.banner().newline().newline().read_only_file_system().newline();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, t.bytes);
  EXPECT_EQ(harness::tree(ro.target.path()), before);
  // A check says so of the directory.
  RunResult c = harness::run_command({update, "--check"}, ro.target.path());
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find(std::string(harness::MESSAGES[MSG_DIR_NOT_WRITABLE]) + " . "), std::string::npos) << c.err;
}

}  // namespace
