// Owners, groups, extended attributes and special files through the real
// programs: parvane-build --owners --specials makes an update from an OLD and
// a NEW tree made as root (other owners and groups, set-user-ID and
// set-group-ID files, a capability, user.* attributes, an access and a
// default ACL, a FIFO and a character device, each changed between the
// trees), and the shipped engine applies it to a copy of OLD. As root the
// copy then equals NEW on every property; as a user it holds what a user may
// give, and never a set-ID bit on a file whose owner is not the intended one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "attributes.h"
#include "harness.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;
using namespace attributes;

namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t SHADOW = 42;

// Every property an update carries of each name below root (the top
// included, as "."), by path: type, permission bits, owner and group, time
// to the nanosecond, device numbers, link target, contents, and every
// extended attribute with its value.
std::map<std::string, std::string> properties(const std::string& root) {
  std::map<std::string, std::string> out;
  auto describe = [&](const std::string& rel, const struct stat& st) {
    const std::string full = rel.empty() ? root : root + "/" + rel;
    char head[160];
    std::snprintf(head, sizeof head, "type %o mode %04o owner %u:%u time %lld.%09ld", unsigned(st.st_mode & S_IFMT),
                  unsigned(st.st_mode & 07777), unsigned(st.st_uid), unsigned(st.st_gid),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    std::string s = head;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
      s += " device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    if (S_ISLNK(st.st_mode)) {
      char target[256];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      s += " -> " + std::string(target, size_t(std::max<ssize_t>(n, 0)));
    }
    if (S_ISREG(st.st_mode)) s += " contents " + harness::read_file(full);
    char names[4096];
    ssize_t len = llistxattr(full.c_str(), names, sizeof names);
    std::vector<std::string> sorted;
    for (ssize_t at = 0; at < len; at += ssize_t(std::strlen(names + at)) + 1) sorted.emplace_back(names + at);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) s += " " + name + "=" + attr(full, name.c_str());
    out[rel.empty() ? "." : rel] = s;
  };
  struct stat top;
  EXPECT_EQ(lstat(root.c_str(), &top), 0);
  describe("", top);
  harness::for_each_entry(root, describe);
  return out;
}

void set_attr(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

void own(const std::string& path, uid_t uid, gid_t gid, mode_t mode = 0) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  if (mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // after the owner, which clears set-ID bits
  }
}

const std::string ACL_FILE_OLD =
    acl_value({{USER_OBJ, 6, NO_ID}, {USER, 6, NOBODY}, {GROUP_OBJ, 4, NO_ID}, {MASK, 6, NO_ID}, {OTHER, 0, NO_ID}});
const std::string ACL_DEFAULT_OLD =
    acl_value({{USER_OBJ, 7, NO_ID}, {GROUP_OBJ, 5, NO_ID}, {OTHER, 5, NO_ID}});
const std::string ACL_DEFAULT_NEW =
    acl_value({{USER_OBJ, 7, NO_ID}, {USER, 7, NOBODY}, {GROUP_OBJ, 5, NO_ID}, {MASK, 7, NO_ID}, {OTHER, 0, NO_ID}});

// The two trees below dir/old and dir/new; false (the test skips) where the
// file system keeps no user attributes or ACLs.
bool make_fixture(const TempDir& dir) {
  const std::string o = dir / "old", n = dir / "new";
  trees::write_tree(o, {{"bin/", ""}, {"bin/tool", "tool 1\n"}, {"bin/ping", "ping 1\n"}, {"bin/passwd", "passwd\n"},
                        {"etc/", ""}, {"etc/shadow", "root:x:1\n"}, {"srv/", ""}, {"srv/keep", "kept\n"},
                        {"tagged", "same\n"}, {"acl", "acl\n"}, {"shared/", ""}, {"dev/", ""}});
  trees::write_tree(n, {{"bin/", ""}, {"bin/tool", "tool 2\n"}, {"bin/ping", "ping 2\n"}, {"bin/passwd", "passwd\n"},
                        {"bin/chage", "chage\n"}, {"etc/", ""}, {"etc/shadow", "root:x:2\n"}, {"srv/", ""},
                        {"srv/keep", "kept\n"}, {"srv/app/", ""}, {"srv/app/run", "run\n"}, {"tagged", "same\n"},
                        {"acl", "acl\n"}, {"shared/", ""}, {"dev/", ""}});
  if (lsetxattr((o + "/tagged").c_str(), "user.tag", "one", 3, 0) != 0 ||
      lsetxattr((o + "/acl").c_str(), "system.posix_acl_access", ACL_FILE_OLD.data(), ACL_FILE_OLD.size(), 0) != 0)
    return false;
  // OLD: all root's but the shadow file (group shadow) and a service's tree.
  own(o + "/etc/shadow", 0, SHADOW, 0640);
  own(o + "/srv", NOBODY, NOBODY);
  own(o + "/srv/keep", NOBODY, NOBODY);
  own(o + "/bin/passwd", 0, 0, 0755);
  set_attr(o + "/shared", "system.posix_acl_default", ACL_DEFAULT_OLD);
  EXPECT_EQ(mkfifo((o + "/dev/fifo").c_str(), 0644), 0);
  EXPECT_EQ(mknod((o + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(symlink("bin/tool", (o + "/tool").c_str()), 0);

  // NEW changes each of them.
  own(n + "/etc/shadow", 0, SHADOW, 0640);       // contents change, group stays shadow
  own(n + "/bin/passwd", 0, 0, 04755);           // contents stay, becomes set-user-ID
  own(n + "/bin/chage", 0, SHADOW, 02755);       // new, set-group-ID shadow
  own(n + "/srv", NOBODY, NOBODY);
  own(n + "/srv/keep", 1, 1);                    // contents stay, another owner
  own(n + "/srv/app", NOBODY, NOBODY, 0750);     // a new directory of the service
  own(n + "/srv/app/run", NOBODY, NOBODY, 04755);  // set-user-ID of the service's user
  set_attr(n + "/bin/ping", "security.capability", CAP_NET_RAW);
  set_attr(n + "/bin/ping", "user.origin", "vendor");
  set_attr(n + "/tagged", "user.tag", "two");   // contents stay, the value changes
  set_attr(n + "/acl", "system.posix_acl_access", ACL_FILE_OLD);
  EXPECT_EQ(chmod((n + "/acl").c_str(), 0640), 0);  // a mode-only change: the mask becomes r--
  set_attr(n + "/shared", "system.posix_acl_default", ACL_DEFAULT_NEW);
  EXPECT_EQ(mkfifo((n + "/dev/fifo").c_str(), 0600), 0);
  EXPECT_EQ(mknod((n + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  own(n + "/dev/null", 0, 5);
  EXPECT_EQ(mkfifo((n + "/srv/app/pipe").c_str(), 0620), 0);
  own(n + "/srv/app/pipe", NOBODY, NOBODY);
  EXPECT_EQ(symlink("bin/chage", (n + "/tool").c_str()), 0);
  own(n + "/tool", 1, 1);
  // The times of the specials and links as the trees got them; the
  // directories' last, as their contents moved them.
  for (const char* d : {"bin", "etc", "srv", "shared", "dev", ""}) {
    trees::set_mtime(o + (*d ? "/" : "") + d, 1700000000);
    trees::set_mtime(n + (*d ? "/" : "") + d, 1710000000);
  }
  trees::set_mtime(n + "/srv/app", 1710000000);
  return true;
}

// The update from the fixture, built with --owners --specials.
std::string build_fixture(const TempDir& dir) {
  const std::string update = dir / "update";
  RunResult r = trees::run_command(
      {trees::builder_path(), "-q", "--owners", "--specials", dir / "old", dir / "new", "-o", update}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return update;
}

}  // namespace

TEST(OwnersRoundTrip, AsRootTheCopyEqualsNewOnEveryProperty) {
  if (geteuid() != 0) GTEST_SKIP() << "owners, devices and capabilities need root";
  TempDir dir;
  if (!make_fixture(dir)) GTEST_SKIP() << "the file system keeps no user attributes or ACLs";
  const std::string update = build_fixture(dir);
  // inspect counts the new kinds: the FIFOs and the device (two made anew,
  // one new), and the owners of every name written and of those in place.
  RunResult listed = trees::run_command({trees::builder_path(), "inspect", update}, dir.path());
  EXPECT_NE(listed.out.find("          3 FIFOs and devices\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" names' owners and attributes\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("skips"), std::string::npos) << listed.out;
  trees::copy_tree(dir / "old", dir / "install");
  ASSERT_EQ(properties(dir / "install"), properties(dir / "old")) << "cp -a kept the old tree whole";
  RunResult r = harness::run_program(update, dir / "install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(properties(dir / "install"), properties(dir / "new"));
  // A second run changes nothing.
  r = harness::run_program(update, dir / "install");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(properties(dir / "install"), properties(dir / "new"));
}

TEST(OwnersRoundTrip, AsAUserNoSetIdBitGoesToAFileOfAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "the fixture's owners and devices are made as root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
  TempDir dir;
  if (!make_fixture(dir)) GTEST_SKIP() << "the file system keeps no user attributes or ACLs";
  const std::string update = build_fixture(dir);
  // An installation of the user's own, updated by that user.
  trees::copy_tree(dir / "old", dir / "install");
  harness::for_each_entry(dir / "install", [&](const std::string& rel, const struct stat&) {
    ASSERT_EQ(lchown((dir / "install/" + rel).c_str(), NOBODY, NOBODY), 0);
  });
  ASSERT_EQ(lchown((dir / "install").c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(update.c_str(), 0755), 0);
  RunResult r = harness::run_command(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", update}, dir / "install");
  // The owners of root's files, the capability and the device cannot be given.
  EXPECT_EQ(r.status, 1) << r.err;
  const auto got = properties(dir / "install");
  const auto want = properties(dir / "new");
  harness::for_each_entry(dir / "new", [&](const std::string& rel, const struct stat& st) {
    const std::string path = dir / "install/" + rel;
    struct stat now;
    ASSERT_EQ(lstat(path.c_str(), &now), 0) << rel;
    // Every file's contents and every link's target as NEW has them.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(harness::read_file(path), harness::read_file(dir / "new/" + rel)) << rel;
    }
    if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ(got.at(rel).substr(got.at(rel).find(" -> ")), want.at(rel).substr(want.at(rel).find(" -> "))) << rel;
    }
    // A set-ID bit only with the intended owner and group.
    if (now.st_mode & (S_ISUID | S_ISGID)) {
      EXPECT_EQ(now.st_uid, st.st_uid) << rel;
      EXPECT_EQ(now.st_gid, st.st_gid) << rel;
    }
    // The permission bits but the set-ID ones as NEW has them, where the
    // user could make the name.
    if (!S_ISCHR(st.st_mode)) {
      EXPECT_EQ(now.st_mode & 01777, st.st_mode & 01777) << rel;
    }
  });
  // The service's own set-user-ID file is the intended owner's, and keeps it.
  struct stat run;
  ASSERT_EQ(lstat((dir / "install/srv/app/run").c_str(), &run), 0);
  EXPECT_EQ(run.st_mode & 07777, 04755u);
  EXPECT_EQ(run.st_uid, NOBODY);
  // What a user may set: user.* and the ACLs of the user's own files; no
  // capability.
  EXPECT_EQ(attr(dir / "install/tagged", "user.tag"), "two");
  EXPECT_EQ(attr(dir / "install/bin/ping", "user.origin"), "vendor");
  EXPECT_EQ(attr(dir / "install/bin/ping", "security.capability"), "(none)");
  EXPECT_EQ(attr(dir / "install/shared", "system.posix_acl_default"), ACL_DEFAULT_NEW);
  EXPECT_EQ(attr(dir / "install/acl", "system.posix_acl_access"), attr(dir / "new/acl", "system.posix_acl_access"));
  // The FIFO a user may make; the device stays the old one.
  EXPECT_EQ(got.at("dev/fifo").substr(0, 20), want.at("dev/fifo").substr(0, 20));
  EXPECT_NE(got.at("dev/null").find("device 1,3"), std::string::npos);
}
