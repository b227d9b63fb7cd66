// Owners, groups and extended attributes of what an update writes: a file
// keeps those of the file it replaces, a new file, directory or link takes
// the owner and group of its directory, set-ID bits go only to a file whose
// owner is the intended one, and the attributes of a replaced file stay,
// but for those that describe the old file alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "attributes.h"
#include "harness.h"
#include "trees.h"
#include "in_process.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

using namespace attributes;

constexpr uid_t NOBODY = 65534;

// Builds the update from old to new below dir (options first).
std::string build(const TempDir& dir, const std::string& old, const std::string& next,
                  const std::vector<std::string>& options = {}) {
  std::string update = dir / "update";
  std::vector<std::string> argv = {trees::builder_path(), "-q", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {old, next, "-o", update});
  RunResult r = trees::run_command(argv, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  chmod(update.c_str(), 0755);
  return update;
}

// Gives every entry below root (root too) the owner and group.
void chown_tree(const std::string& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(lchown(root.c_str(), uid, gid), 0);
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat&) {
    ASSERT_EQ(lchown((root + "/" + rel).c_str(), uid, gid), 0) << rel;
  });
}

struct stat lstat_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs argv in dir as nobody (the test runs as root).
RunResult run_as_nobody(const std::string& update, const std::string& dir) {
  return harness::run_command({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", update}, dir);
}

// Old and new trees: a file that changes, one that becomes set-user-ID, a new
// set-group-ID file, a new file in an old directory, a new directory with a
// file, a new link.
void owner_trees(const TempDir& dir) {
  trees::write_tree(dir / "old", {{"a.txt", "old a\n"}, {"tool", "#!/bin/sh\necho 1\n"}, {"d/", ""}, {"d/x", "x\n"}});
  trees::write_tree(dir / "new", {{"a.txt", "new a\n"},
                                  {"tool", "#!/bin/sh\necho 2\n"},
                                  {"helper", "#!/bin/sh\necho h\n"},
                                  {"d/", ""},
                                  {"d/x", "x\n"},
                                  {"d/y", "y\n"},
                                  {"e/", ""},
                                  {"e/z", "z\n"}});
  ASSERT_EQ(chmod((dir / "new/tool").c_str(), 04755), 0);
  ASSERT_EQ(chmod((dir / "new/helper").c_str(), 02755), 0);
  ASSERT_EQ(symlink("a.txt", (dir / "new/link").c_str()), 0);
}

}  // namespace

TEST(Owners, AnInstallationOfAServiceUserUpdatedByRootStaysItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  TempDir dir;
  owner_trees(dir);
  std::string update = build(dir, dir / "old", dir / "new");
  trees::copy_tree(dir / "old", dir / "install");
  chown_tree(dir / "install", NOBODY, NOBODY);

  RunResult r = harness::run_program(update, dir / "install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Owners Not Set"), std::string::npos);
  int seen = 0;
  harness::for_each_entry(dir / "install", [&](const std::string& rel, const struct stat& st) {
    seen++;
    EXPECT_EQ(st.st_uid, NOBODY) << rel;
    EXPECT_EQ(st.st_gid, NOBODY) << rel;
  });
  EXPECT_EQ(seen, 9);
  // The set-ID files of the new version have their owner, and so their bits.
  EXPECT_EQ(lstat_of(dir / "install/tool").st_mode & 07777, 04755u);
  EXPECT_EQ(lstat_of(dir / "install/helper").st_mode & 07777, 02755u);
  EXPECT_EQ(harness::read_file(dir / "install/tool"), "#!/bin/sh\necho 2\n");
}

TEST(Owners, AReplacedFileKeepsItsOwnOwnerAndANewOneTakesItsDirectorys) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  TempDir dir;
  owner_trees(dir);
  std::string update = build(dir, dir / "old", dir / "new");
  trees::copy_tree(dir / "old", dir / "install");
  // Each old entry of its own owner: the directory 1001:1002, the files
  // 1003:1004 and 1005:1006, d 1007:1008.
  ASSERT_EQ(chown((dir / "install").c_str(), 1001, 1002), 0);
  ASSERT_EQ(chown((dir / "install/a.txt").c_str(), 1003, 1004), 0);
  ASSERT_EQ(chown((dir / "install/tool").c_str(), 1005, 1006), 0);
  ASSERT_EQ(chown((dir / "install/d").c_str(), 1007, 1008), 0);

  RunResult r = harness::run_program(update, dir / "install");
  ASSERT_EQ(r.status, 0) << r.err;
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"a.txt", 1003, 1004},  // replaced: its own
      {"tool", 1005, 1006},   // replaced, and set-user-ID for its owner
      {"helper", 1001, 1002}, // new: the directory's
      {"link", 1001, 1002},   // a new link likewise
      {"e", 1001, 1002},      // a new directory likewise
      {"e/z", 1001, 1002},    // and what is made in it
      {"d/y", 1007, 1008},    // new in an old directory: that one's
  };
  for (const auto& c : cases) {
    struct stat st = lstat_of(dir / "install/" + c.name);
    EXPECT_EQ(st.st_uid, c.uid) << c.name;
    EXPECT_EQ(st.st_gid, c.gid) << c.name;
  }
  EXPECT_EQ(lstat_of(dir / "install/tool").st_mode & 07777, 04755u);
}

TEST(Owners, AUserWhoCannotGiveTheOwnerGetsNoSetIdBitsAndIsTold) {
  if (geteuid() != 0) GTEST_SKIP() << "the installation of another user is made as root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
  TempDir dir;
  owner_trees(dir);
  std::string update = build(dir, dir / "old", dir / "new");
  trees::copy_tree(dir / "old", dir / "install");
  // Another user's installation that nobody may write.
  chown_tree(dir / "install", 1001, 1001);
  for (const char* d : {"", "/d"}) ASSERT_EQ(chmod((dir / "install" + d).c_str(), 0777), 0);
  for (const char* f : {"/a.txt", "/tool", "/d/x"}) ASSERT_EQ(chmod((dir / "install" + f).c_str(), 0666), 0);
  chmod(dir.path().c_str(), 0755);

  RunResult r = run_as_nobody(update, dir / "install");
  // Only the owner may set a directory's time: the stamps of d and of the
  // installation fail.
  EXPECT_EQ(r.status, 1) << r.err;
  // a.txt, tool, helper, link, d/y and e; e/z is made in e, which is
  // nobody's own now.
  Transcript t;
  t.msg(MSG_OWNERS_NOT_SET).number(6);
  EXPECT_NE(r.err.find(t.bytes), std::string::npos) << r.err;
  for (const char* name : {"tool", "helper"}) {
    struct stat st = lstat_of(dir / "install/" + name);
    EXPECT_EQ(st.st_uid, NOBODY) << name;
    EXPECT_EQ(st.st_mode & 06000, 0u) << name;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
  }
}

namespace {

// user::rw- user:65534:rw- group::r-- mask::rw- other::---
const std::string ACL_RW = acl_value(
    {{USER_OBJ, 6, NO_ID}, {USER, 6, NOBODY}, {GROUP_OBJ, 4, NO_ID}, {MASK, 6, NO_ID}, {OTHER, 0, NO_ID}});

void set_attr(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

}  // namespace

TEST(Owners, AReplacedFileKeepsItsAttributesButNotItsPrivileges) {
  if (geteuid() != 0) GTEST_SKIP() << "trusted and capability attributes need root";
  TempDir dir;
  trees::write_tree(dir / "old", {{"a", "old a\n"}, {"b", "old b\n"}});
  trees::write_tree(dir / "new", {{"a", "new a\n"}, {"b", "new b\n"}});
  ASSERT_EQ(chmod((dir / "new/b").c_str(), 0640), 0);
  if (setxattr((dir / "old/a").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the file system keeps no user attributes";
  // A package of ours, which gives every file its mode, and one of the base
  // format, which gives none: the file keeps the old one's, ACL and all.
  for (bool compat : {false, true}) {
    SCOPED_TRACE(compat ? "base format" : "extension");
    std::string update = build(dir, dir / "old", dir / "new", compat ? std::vector<std::string>{"--compat"}
                                                                     : std::vector<std::string>{});
    const std::string install = dir / (compat ? "base" : "ours");
    trees::copy_tree(dir / "old", install);
    for (const char* f : {"a", "b"}) {
      std::string p = install + "/" + f;
      ASSERT_EQ(chmod(p.c_str(), 0644), 0);
      set_attr(p, "user.tag", "kept");
      set_attr(p, "trusted.origin", "site");
      set_attr(p, "security.capability", CAP_NET_RAW);
      set_attr(p, "system.posix_acl_access", ACL_RW);
    }
    RunResult r = harness::run_program(update, install);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Attributes Not Kept"), std::string::npos);
    for (const char* f : {"a", "b"}) {
      SCOPED_TRACE(f);
      std::string p = install + "/" + f;
      EXPECT_EQ(harness::read_file(p), std::string("new ") + f + "\n");
      EXPECT_EQ(attr(p, "user.tag"), "kept");
      EXPECT_EQ(attr(p, "trusted.origin"), "site");
      // The old version's privileges are not the new one's.
      EXPECT_EQ(attr(p, "security.capability"), "(none)");
    }
    if (compat) {
      // Its permissions whole: the bits (whose group part is the mask) and
      // the ACL.
      EXPECT_EQ(attr(install + "/a", "system.posix_acl_access"), ACL_RW);
      EXPECT_EQ(lstat_of(install + "/a").st_mode & 07777, 0660u);
    } else {
      // The package's mode is the whole of the new file's permissions.
      EXPECT_EQ(attr(install + "/a", "system.posix_acl_access"), "(none)");
      EXPECT_EQ(lstat_of(install + "/a").st_mode & 07777, 0644u);
      EXPECT_EQ(lstat_of(install + "/b").st_mode & 07777, 0640u);
    }
  }
}

TEST(Owners, AModeOnlyChangeOfAFileWithAnAclSetsItsMask) {
  TempDir dir;
  trees::write_tree(dir / "old", {{"a", "same\n"}});
  trees::write_tree(dir / "new", {{"a", "same\n"}});
  ASSERT_EQ(chmod((dir / "old/a").c_str(), 0660), 0);
  ASSERT_EQ(chmod((dir / "new/a").c_str(), 0640), 0);
  std::string update = build(dir, dir / "old", dir / "new");
  TempDir install;
  trees::copy_tree(dir / "old", install / "i");
  if (lsetxattr((install / "i/a").c_str(), "system.posix_acl_access", ACL_RW.data(), ACL_RW.size(), 0) != 0)
    GTEST_SKIP() << "the file system keeps no ACLs";
  RunResult r = harness::run_program(update, install / "i");
  ASSERT_EQ(r.status, 0) << r.err;
  // The stamp's group bits become the mask; the owning group's entry and the
  // named user's stay, the user now held to the mask.
  EXPECT_EQ(lstat_of(install / "i/a").st_mode & 07777, 0640u);
  EXPECT_EQ(attr(install / "i/a", "system.posix_acl_access"),
            acl_value({{USER_OBJ, 6, NO_ID}, {USER, 6, NOBODY}, {GROUP_OBJ, 4, NO_ID}, {MASK, 4, NO_ID}, {OTHER, 0, NO_ID}}));
}
