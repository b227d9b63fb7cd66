// The owners, groups and extended attributes a package records
// (EXT_OWNERSHIP) and the FIFOs and device nodes it carries (EXT_SPECIAL),
// through the shipped engine: as root every recorded property lands; as
// another user the part that user may give, the rest listed, and never a
// set-ID bit on a file whose owner is not the recorded one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "builder/writer/update_file.h"
#include "attributes.h"
#include "harness.h"
#include "package/extension.h"
#include "patches.h"

using harness::RunResult;
using harness::TempDir;

namespace {

using namespace attributes;

using Entry = std::pair<EntryRecord, std::string>;
struct Attr {
  std::string name, value;
};
constexpr uid_t NOBODY = 65534;

Entry ownership(const char* name, uint16_t flags, uint32_t uid, uint32_t gid, const std::vector<Attr>& attrs = {}) {
  Ownership o = {};
  o.flags = flags;
  o.uid = uid;
  o.gid = gid;
  o.attrCount = uint16_t(attrs.size());
  o.userName = o.groupName = reinterpret_cast<const uint8_t*>("");  // no names: inspect's alone
  std::string d(OWN_FIXED + 2, '\0');
  d.resize(ownership_format_head(o, reinterpret_cast<uint8_t*>(d.data())));
  for (const Attr& a : attrs) {
    std::string one(OWN_ATTR_HEAD + a.name.size() + a.value.size(), '\0');
    ownership_attr_format(a.name.c_str(), reinterpret_cast<const uint8_t*>(a.value.data()), uint32_t(a.value.size()),
                          reinterpret_cast<uint8_t*>(one.data()));
    d += one;
  }
  return {entry_record_make(ENT_EXTENSION, "", "", name), d};
}

Entry extension(const char* name, const ExtensionData& x) {
  std::string data(EXT_DATA_MAX, '\0');
  data.resize(extension_format(x, reinterpret_cast<uint8_t*>(data.data())));
  return {entry_record_make(ENT_EXTENSION, "", "", name), data};
}

// The info in front of an add of data: its digest and mode.
Entry file_info(const char* name, const std::string& data, uint32_t mode) {
  ExtensionData x{};
  x.kind = EXT_FILE_INFO;
  x.flags = EXT_HAS_NEW_DIGEST | EXT_HAS_MODE;
  x.mode = mode;
  sha256(data.data(), data.size(), x.newDigest);
  return extension(name, x);
}

Entry special(const char* name, uint8_t type, uint32_t mode, uint32_t major = 0, uint32_t minor = 0) {
  ExtensionData x{};
  x.kind = EXT_SPECIAL;
  x.flags = EXT_HAS_MODE;
  x.mode = mode;
  x.specialType = type;
  x.devMajor = major;
  x.devMinor = minor;
  return extension(name, x);
}

Entry link(const char* name, const char* target) {
  ExtensionData x{};
  x.kind = EXT_SYMLINK;
  x.targetLength = uint16_t(strlen(target));
  memcpy(x.target, target, x.targetLength);
  return extension(name, x);
}

Entry mkdir_entry(const char* name) { return {entry_record_make(ENT_MKDIR, "", "", name), ""}; }

// An update of ours (with its digest block) at path, readable by anyone.
void make(const std::string& path, const std::vector<Entry>& entries) {
  const std::vector<uint8_t> stream = harness::package_of(0, entries);
  UpdateFileWriter w;
  std::string error;
  ASSERT_TRUE(w.open(harness::engine_path(), path, 5, &error, builder::PackageForm::Extended)) << error;
  w.write(stream.data(), stream.size());
  ASSERT_TRUE(w.finish(&error)) << error;
  chmod(path.c_str(), 0755);
}

// group::r-- with mask::rw-: the mode's group bits are the mask's.
const std::string ACL_ACCESS = acl_value(
    {{USER_OBJ, 6, NO_ID}, {USER, 6, NOBODY}, {GROUP_OBJ, 4, NO_ID}, {MASK, 6, NO_ID}, {OTHER, 0, NO_ID}});
const std::string ACL_DEFAULT = acl_value(
    {{USER_OBJ, 7, NO_ID}, {USER, 5, NOBODY}, {GROUP_OBJ, 5, NO_ID}, {MASK, 5, NO_ID}, {OTHER, 0, NO_ID}});


struct stat lstat_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

const std::string TOOL = "#!/bin/sh\necho ping\n", SUID = "#!/bin/sh\necho suid\n", SHARED = "shared\n";

// The package of both runs: a directory of another owner with a default
// ACL, a set-group-ID file with a capability and a user attribute, a
// set-user-ID file of another user, a file with an access ACL, a link, a
// file whose contents stay given a new owner in place, a FIFO and the
// character device 1,3, each of its own owner.
std::vector<Entry> owned_package() {
  return {
      ownership("shared", OWN_HAS_OWNER, 1001, 1002,
                {{"system.posix_acl_default", ACL_DEFAULT}, {"user.tag", "dir"}}),
      mkdir_entry("shared"),
      ownership("ping", OWN_HAS_OWNER, 0, 42, {{"security.capability", CAP_NET_RAW}, {"user.origin", "vendor"}}),
      file_info("ping", TOOL, 02755),
      harness::add_entry("ping", TOOL),
      ownership("suid", OWN_HAS_OWNER, 1003, 1004),
      file_info("suid", SUID, 04750),
      harness::add_entry("suid", SUID),
      ownership("acl", OWN_HAS_OWNER, 1001, 1001, {{"system.posix_acl_access", ACL_ACCESS}}),
      file_info("acl", SHARED, 0660),
      harness::add_entry("acl", SHARED),
      ownership("link", OWN_HAS_OWNER, 1005, 1006),
      link("link", "ping"),
      ownership("same", OWN_HAS_OWNER | OWN_IN_PLACE, 1007, 1008),
      ownership("fifo", OWN_HAS_OWNER, 1009, 1010),
      special("fifo", SPECIAL_FIFO, 0640),
      ownership("null", OWN_HAS_OWNER, 0, 0),
      special("null", SPECIAL_CHAR, 0666, 1, 3),
  };
}

}  // namespace

TEST(OwnershipEntries, AsRootEveryRecordedOwnerAttributeAndNodeLands) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other users and making devices needs root";
  TempDir dir;
  make(dir / "update", owned_package());
  const std::string in = dir / "install";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  harness::write_file(in + "/same", "stays\n");
  ASSERT_EQ(chmod((in + "/same").c_str(), 04755), 0);
  if (setxattr((in + "/same").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the file system keeps no user attributes";

  RunResult r = harness::run_program(dir / "update", in);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(harness::MESSAGES[MSG_NOT_ALL_SET]), std::string::npos) << r.err;
  const struct {
    const char* name;
    mode_t type;
    uid_t uid;
    gid_t gid;
    uint32_t mode;  // of all but the link
  } cases[] = {
      {"shared", S_IFDIR, 1001, 1002, 0},  {"ping", S_IFREG, 0, 42, 02755},  {"suid", S_IFREG, 1003, 1004, 04750},
      {"acl", S_IFREG, 1001, 1001, 0660},  {"link", S_IFLNK, 1005, 1006, 0}, {"same", S_IFREG, 1007, 1008, 04755},
      {"fifo", S_IFIFO, 1009, 1010, 0640}, {"null", S_IFCHR, 0, 0, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st = lstat_of(in + "/" + c.name);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    if (c.mode != 0) {
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
  EXPECT_EQ(lstat_of(in + "/null").st_rdev, makedev(1, 3));
  EXPECT_EQ(attr(in + "/shared", "system.posix_acl_default"), ACL_DEFAULT);
  EXPECT_EQ(attr(in + "/shared", "user.tag"), "dir");
  // The capability survives the change of owner: it is set after it.
  EXPECT_EQ(attr(in + "/ping", "security.capability"), CAP_NET_RAW);
  EXPECT_EQ(attr(in + "/ping", "user.origin"), "vendor");
  EXPECT_EQ(attr(in + "/acl", "system.posix_acl_access"), ACL_ACCESS);
  // In place: the contents and the attributes it had stay.
  EXPECT_EQ(harness::read_file(in + "/same"), "stays\n");
  EXPECT_EQ(attr(in + "/same", "user.probe"), "1");
  // Nothing of the run is left beside them.
  int entries = 0;
  harness::for_each_entry(in, [&](const std::string&, const struct stat&) { entries++; });
  EXPECT_EQ(entries, 8);
}

TEST(OwnershipEntries, AsAUserTheRestIsListedAndNoFileGetsSetIdBitsWithoutItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "the installation of another user is made as root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  make(dir / "update", owned_package());
  const std::string in = dir / "install";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  harness::write_file(in + "/same", "stays\n");
  ASSERT_EQ(chmod((in + "/same").c_str(), 0755), 0);
  ASSERT_EQ(lchown(in.c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(lchown((in + "/same").c_str(), NOBODY, NOBODY), 0);
  if (setxattr((in + "/same").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the file system keeps no user attributes";

  RunResult r = harness::run_command(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", dir / "update"}, in);
  EXPECT_EQ(r.status, 1) << r.err;
  // Every name but the device went through without its recorded owner,
  // said and listed; the device could not be made at all.
  for (const char* name : {"shared", "ping", "suid", "acl", "link", "same", "fifo", "null"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(r.err.find(std::string(name) + " \r\n"), std::string::npos) << r.err;
    if (std::strcmp(name, "null") == 0) continue;
    struct stat st = lstat_of(in + "/" + name);
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_mode & 06000, 0u);
  }
  EXPECT_FALSE(harness::exists(in + "/null"));
  EXPECT_NE(r.err.find(harness::MESSAGES[MSG_NOT_ALL_SET]), std::string::npos) << r.err;
  // What a user may give the files that are now theirs: the mode without
  // set-ID bits, user attributes and ACLs; never a capability.
  EXPECT_EQ(lstat_of(in + "/ping").st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of(in + "/suid").st_mode & 07777, 0750u);
  EXPECT_EQ(attr(in + "/ping", "user.origin"), "vendor");
  EXPECT_EQ(attr(in + "/ping", "security.capability"), "(none)");
  EXPECT_EQ(attr(in + "/acl", "system.posix_acl_access"), ACL_ACCESS);
  EXPECT_EQ(attr(in + "/shared", "system.posix_acl_default"), ACL_DEFAULT);
  EXPECT_TRUE(S_ISFIFO(lstat_of(in + "/fifo").st_mode));
  EXPECT_EQ(lstat_of(in + "/fifo").st_mode & 07777, 0640u);
  // The owners the package records are listed, not counted.
  EXPECT_EQ(r.err.find(harness::MESSAGES[MSG_OWNERS_NOT_SET]), std::string::npos) << r.err;
}

TEST(OwnershipEntries, ANodeReplacesAFileOrALinkButNeverADirectory) {
  TempDir dir;
  make(dir / "update", {special("file", SPECIAL_FIFO, 0600), special("link", SPECIAL_FIFO, 0600),
                        special("dir", SPECIAL_FIFO, 0600)});
  const std::string in = dir / "install";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  harness::write_file(in + "/file", "a file\n");
  ASSERT_EQ(symlink("file", (in + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((in + "/dir").c_str(), 0755), 0);
  harness::write_file(in + "/dir/inside", "kept\n");

  RunResult r = harness::run_program(dir / "update", in);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(S_ISFIFO(lstat_of(in + "/file").st_mode));
  EXPECT_TRUE(S_ISFIFO(lstat_of(in + "/link").st_mode));
  EXPECT_EQ(lstat_of(in + "/file").st_mode & 07777, 0600u);
  EXPECT_EQ(harness::read_file(in + "/dir/inside"), "kept\n");
  EXPECT_NE(r.err.find(harness::MESSAGES[MSG_ADD_FAILED]), std::string::npos) << r.err;
  int entries = 0;
  harness::for_each_entry(in, [&](const std::string&, const struct stat&) { entries++; });
  EXPECT_EQ(entries, 4);  // no temporary node left
}

TEST(OwnershipEntries, AnOwnershipOrNodeThatBreaksTheFormatChangesNothing) {
  const std::string data = "data\n";
  const struct {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"ownership last", {ownership("a", OWN_HAS_OWNER, 1, 1)}},
      {"ownership before a delete",
       {ownership("a", OWN_HAS_OWNER, 1, 1), {entry_record_make(ENT_DELETE, "a", "", ""), ""}}},
      {"ownership before another name", {ownership("a", OWN_HAS_OWNER, 1, 1), harness::add_entry("b", data)}},
      {"ownership twice", {ownership("a", OWN_HAS_OWNER, 1, 1), ownership("a", OWN_HAS_OWNER, 1, 1),
                           harness::add_entry("a", data)}},
      {"ownership of the installation's directory", {ownership("", OWN_HAS_OWNER | OWN_IN_PLACE, 1, 1)}},
      {"a FIFO with device numbers", {special("a", SPECIAL_FIFO, 0600, 1, 3)}},
      {"a device's major beyond 12 bits", {special("a", SPECIAL_CHAR, 0600, 4096, 0)}},
      {"a device's minor beyond 20 bits", {special("a", SPECIAL_BLOCK, 0600, 8, 1u << 20)}},
      {"a socket", {special("a", 4, 0600)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    make(dir / "update", c.entries);
    ASSERT_EQ(mkdir((dir / "install").c_str(), 0755), 0);
    RunResult r = harness::run_program(dir / "update", dir / "install");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(harness::tree(dir / "install").empty());
  }
  // A node without its mode.
  Entry noMode = special("a", SPECIAL_FIFO, 0);
  noMode.second[6] = 0;
  TempDir dir;
  make(dir / "update", {noMode});
  EXPECT_EQ(harness::run_program(dir / "update", dir.path()).status, 255);
}
