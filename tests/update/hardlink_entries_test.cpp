// EXT_HARDLINK entries built by hand, through the shipped engine: a link is
// made only to the update's version of the file under its first name, never
// through a link or to a name outside the installation, and never over a
// directory; a name made a file of its own gets a copy when it shares its
// file, and a malformed entry stops the run before anything changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "package/extension.h"
#include "patches.h"

using harness::RunResult;
using harness::TempDir;

namespace {

const std::string VENDOR = "the vendor's version\n";

std::pair<EntryRecord, std::string> hardlink(const char* name, const char* first, const std::string& content,
                                             uint16_t flags = 0, const std::string& replaced = "") {
  ExtensionData x{};
  if (flags & HARDLINK_HAS_OLD_DIGEST) sha256(replaced.data(), replaced.size(), x.oldDigest);
  x.kind = EXT_HARDLINK;
  x.flags = flags;
  x.linkSize = content.size();
  x.linkNames = flags & HARDLINK_SEPARATE ? 1 : 2;
  sha256(content.data(), content.size(), x.newDigest);
  x.targetLength = uint16_t(strlen(first));
  memcpy(x.target, first, x.targetLength);
  return harness::extension_entry(name, x);
}

struct stat stat_of(const std::string& path) {
  struct stat st{};
  lstat(path.c_str(), &st);
  return st;
}

bool one_file(const std::string& a, const std::string& b) {
  const struct stat x = stat_of(a), y = stat_of(b);
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The second name links to the first only when the first holds the
// update's version, opened as a file of the installation.
TEST(HardLinkEntries, LinksOnlyToTheUpdatesVersionOfTheFirstName) {
  TempDir outside;
  harness::write_file(outside / "secret", VENDOR);
  const struct Case {
    const char* what;
    const char* first;              // the entry's first name
    std::function<void(const std::string&)> prepare;  // the installation's first name
    int status;
    int message;                    // said for the link
    bool linked;
  } cases[] = {
      {"the update's version", "first", [](const std::string& in) { harness::write_file(in + "/first", VENDOR); },
       0, MSG_SUCCESSFUL, true},
      {"another version (its entry failed)", "first",
       [](const std::string& in) { harness::write_file(in + "/first", "the old version\n"); }, 1, MSG_NOT_LINKED,
       false},
      {"nothing there", "first", [](const std::string&) {}, 1, MSG_NOT_LINKED, false},
      {"a link to a file outside with the same bytes", "first",
       [&](const std::string& in) { ASSERT_EQ(symlink((outside / "secret").c_str(), (in + "/first").c_str()), 0); },
       1, MSG_NOT_LINKED, false},
      {"a name outside the installation", "..\\secret", [](const std::string&) {}, 1, MSG_NAME_REFUSED, false},
      {"a directory", "first", [](const std::string& in) { mkdir((in + "/first").c_str(), 0755); }, 1,
       MSG_NOT_LINKED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir in;
    c.prepare(in.path());
    harness::write_file(in / "second", "the user's second name\n");
    RunResult r = harness::run_package_ours(harness::package_of(0, {hardlink("second", c.first, VENDOR)}), in.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(harness::MESSAGES[MSG_LINKING] + std::string(" second")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(harness::MESSAGES[c.message]), std::string::npos) << r.err;
    EXPECT_EQ(one_file(in / "first", in / "second"), c.linked);
    EXPECT_EQ(harness::read_file(in / "second"), c.linked ? VENDOR : "the user's second name\n");
    // The user's file under the name is kept beside it, as an add keeps one.
    EXPECT_EQ(harness::read_file(in / "second.parvane-user"), c.linked ? "the user's second name\n" : "");
    EXPECT_EQ(harness::read_file(outside / "secret"), VENDOR);
    EXPECT_EQ(stat_of(outside / "secret").st_nlink, 1u);
    // No temporary name is left behind.
    EXPECT_EQ(access((in / "_UPDTEMP.AAA").c_str(), F_OK), -1);
  }
}

// The version the old tree had under the name, and the file's content
// there, are the vendor's: replaced, nothing kept beside them.
TEST(HardLinkEntries, TheVendorsVersionsUnderTheNameAreReplaced) {
  TempDir in;
  harness::write_file(in / "first", VENDOR);
  harness::write_file(in / "old", "the version before\n");
  harness::write_file(in / "copy", VENDOR);
  RunResult r = harness::run_package_ours(
      harness::package_of(0, {hardlink("old", "first", VENDOR, HARDLINK_HAS_OLD_DIGEST, "the version before\n"),
                              hardlink("copy", "first", VENDOR)}),
      in.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(harness::MESSAGES[MSG_USER_FILE_KEPT]), std::string::npos) << r.err;
  EXPECT_TRUE(one_file(in / "first", in / "old"));
  EXPECT_TRUE(one_file(in / "first", in / "copy"));
  EXPECT_EQ(stat_of(in / "first").st_nlink, 3u);
  EXPECT_EQ(access((in / "old.parvane-user").c_str(), F_OK), -1);
}

// A name that is the file already is up to date; a directory under the
// name is never replaced.
TEST(HardLinkEntries, ANameThatIsTheFileIsUpToDateADirectoryStays) {
  TempDir in;
  harness::write_file(in / "first", VENDOR);
  ASSERT_EQ(link((in / "first").c_str(), (in / "same").c_str()), 0);
  ASSERT_EQ(mkdir((in / "dir").c_str(), 0755), 0);
  harness::write_file(in / "dir/inside", "kept\n");
  RunResult r = harness::run_package_ours(
      harness::package_of(0, {hardlink("same", "first", VENDOR), hardlink("dir", "first", VENDOR)}), in.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(harness::MESSAGES[MSG_UP_TO_DATE]), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(harness::MESSAGES[MSG_ADD_FAILED]), std::string::npos) << r.err;
  EXPECT_EQ(stat_of(in / "first").st_nlink, 2u);
  EXPECT_EQ(harness::read_file(in / "dir/inside"), "kept\n");
}

// A name made a file of its own: a shared one gets a copy with the file's
// time, the other names keep the file; one of its own is up to date, and a
// second run changes nothing.
TEST(HardLinkEntries, ASharedNameMadeAFileOfItsOwnGetsACopy) {
  TempDir in;
  harness::write_file(in / "a", VENDOR);
  ASSERT_EQ(link((in / "a").c_str(), (in / "b").c_str()), 0);
  ASSERT_EQ(link((in / "a").c_str(), (in / "c").c_str()), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (in / "a").c_str(), times, 0), 0);
  const std::vector<uint8_t> package = harness::package_of(0, {hardlink("b", "b", VENDOR, HARDLINK_SEPARATE)});
  RunResult r = harness::run_package_ours(package, in.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(one_file(in / "a", in / "b"));
  EXPECT_TRUE(one_file(in / "a", in / "c"));
  EXPECT_EQ(harness::read_file(in / "b"), VENDOR);
  EXPECT_EQ(stat_of(in / "b").st_nlink, 1u);
  EXPECT_EQ(stat_of(in / "b").st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(stat_of(in / "b").st_mtim.tv_nsec, 123456789);
  const ino_t inode = stat_of(in / "b").st_ino;
  RunResult again = harness::run_package_ours(package, in.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find(harness::MESSAGES[MSG_UP_TO_DATE]), std::string::npos) << again.err;
  EXPECT_EQ(stat_of(in / "b").st_ino, inode);
  // A shared name whose file is not the update's version is left shared.
  harness::write_file(in / "c", "changed by someone\n");
  RunResult other = harness::run_package_ours(harness::package_of(0, {hardlink("c", "c", VENDOR, HARDLINK_SEPARATE)}),
                                              in.path());
  EXPECT_EQ(other.status, 1) << other.err;
  EXPECT_TRUE(one_file(in / "a", in / "c"));
}

// A name made a file of its own is its own first name: any other first
// name is malformed, and the first pass stops before the directory is made.
TEST(HardLinkEntries, ASeparateEntryOfAnotherFirstNameIsMalformed) {
  TempDir in;
  harness::write_file(in / "a", VENDOR);
  RunResult r = harness::run_package_ours(
      harness::package_of(0, {{entry_record_make(ENT_MKDIR, "", "", "made"), ""},
                              hardlink("b", "a", VENDOR, HARDLINK_SEPARATE)}),
      in.path());
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find(harness::MESSAGES[MSG_CANNOT_OPEN]), std::string::npos) << r.err;
  EXPECT_EQ(access((in / "made").c_str(), F_OK), -1);
  EXPECT_EQ(access((in / "b").c_str(), F_OK), -1);
}

}  // namespace
