// The user's files, in a package of ours that carries the digests: a delete
// keeps a file that is not the version it was made for, an add keeps the
// user's file at its name beside the new version, and a second run over a
// finished update writes nothing, giving files already in their new version
// the mode and time alone. A package of the base format keeps its rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builder/writer/update_file.h"
#include "harness.h"
#include "in_process.h"
#include "package/extension.h"
#include "patches.h"
#include "platform/os2.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

using Entry = std::pair<EntryRecord, std::string>;

const std::string OLD = "the vendor's old version\n", NEW = "the vendor's new version!\n";
constexpr uint32_t MODE = 0640;
constexpr int64_t SECONDS = 1700000000;
constexpr uint32_t NANOSECONDS = 250000000;

// The EXT_FILE_INFO entry in front of an entry of name: the digests of the
// contents given (none for an empty one), and the mode and time with stamp.
Entry file_info(const char* name, const std::string* oldData, const std::string* newData, bool stamp = true,
                uint16_t moreFlags = 0) {
  ExtensionData x{};
  x.kind = EXT_FILE_INFO;
  x.flags = moreFlags;
  if (oldData) {
    x.flags |= EXT_HAS_OLD_DIGEST;
    sha256(oldData->data(), oldData->size(), x.oldDigest);
  }
  if (newData) {
    x.flags |= EXT_HAS_NEW_DIGEST;
    sha256(newData->data(), newData->size(), x.newDigest);
  }
  if (stamp) {
    x.flags |= EXT_HAS_MODE | EXT_HAS_TIME;
    x.mode = MODE;
    x.mtimeSeconds = SECONDS;
    x.mtimeNanoseconds = NANOSECONDS;
  }
  std::string data(EXT_DATA_MAX, '\0');
  data.resize(extension_format(x, reinterpret_cast<uint8_t*>(data.data())));
  return {entry_record_make(ENT_EXTENSION, "", "", name), data};
}

Entry delete_entry(const char* name) { return {entry_record_make(ENT_DELETE, name, "", ""), ""}; }

// The update at path: a package of ours (digest block) unless base.
void make(const std::string& path, const std::vector<Entry>& entries, bool base = false) {
  const std::vector<uint8_t> stream = harness::package_of(0, entries);
  if (base) return harness::make_update(path, stream);
  UpdateFileWriter w;
  std::string error;
  ASSERT_TRUE(w.open(harness::engine_path(), path, 5, &error, builder::PackageForm::Extended)) << error;
  w.write(stream.data(), stream.size());
  ASSERT_TRUE(w.finish(&error)) << error;
}

RunResult run(const std::vector<Entry>& entries, const std::string& dir, bool base = false) {
  TempDir scratch;
  make(scratch / "update", entries, base);
  return harness::run_program(scratch / "update", dir);
}

struct Stamp {
  uint32_t mode;
  int64_t seconds;
  long nanoseconds;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {uint32_t(st.st_mode & 07777), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}
const Stamp PACKAGE_STAMP{MODE, SECONDS, NANOSECONDS};

TEST(UserFiles, ADeleteRemovesOnlyTheVersionItWasMadeFor) {
  struct Case {
    const char* what;
    const char* content;  // under the name before the run; nullptr: nothing
    bool link;            // a link to a file of the same content instead
    bool withNew;         // the info names a new version (a name whose case changes)
    bool base;            // a package of the base format: no digests
    bool deleted;         // the name is gone afterwards
    bool kept;            // kept and listed as the user's
  } cases[] = {
      {"the old version", OLD.c_str(), false, false, false, true, false},
      {"edited by the user", "the administrator's own settings\n", false, false, false, false, true},
      {"nothing there", nullptr, false, false, false, true, false},
      {"the new version of a case rename", NEW.c_str(), false, true, false, false, false},
      {"the new version without the info saying so", NEW.c_str(), false, false, false, false, true},
      {"a link the user put there", OLD.c_str(), true, false, false, false, true},
      {"edited, in a base package", "the administrator's own settings\n", false, false, true, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string name = dir / "ssh_config";
    if (c.content && c.link) {
      harness::write_file(dir / "elsewhere", c.content);
      ASSERT_EQ(symlink("elsewhere", name.c_str()), 0);
    } else if (c.content) {
      harness::write_file(name, c.content);
    }
    std::vector<Entry> entries;
    if (!c.base) entries.push_back(file_info("ssh_config", &OLD, c.withNew ? &NEW : nullptr, false));
    entries.push_back(delete_entry("ssh_config"));
    TempDir scratch;
    make(scratch / "update", entries, c.base);
    // A check shows which file the delete would keep.
    RunResult check = harness::run_command({scratch / "update", "--check"}, dir.path());
    Transcript shown;
    shown.banner().newline().newline().deleting("ssh_config");
    if (c.kept) shown.kept_changed();
    shown.check_complete().newline().newline();
    EXPECT_EQ(check.status, 0) << c.what;
    EXPECT_EQ(check.err, shown.bytes) << c.what;
    RunResult r = harness::run_program(scratch / "update", dir.path());
    Transcript t = harness::run_start();
    t.deleting("ssh_config").msg(c.kept ? MSG_KEPT_CHANGED : MSG_SUCCESSFUL);
    t.report(0, 0, 0, c.kept ? 0 : 1, 0, 0, c.kept ? std::vector<std::string>{"ssh_config"}
                                                             : std::vector<std::string>{});
    EXPECT_EQ(r.status, c.kept ? 1 : 0) << c.what;
    EXPECT_EQ(r.err, t.bytes) << c.what;
    EXPECT_EQ(harness::exists(name), !c.deleted) << c.what;
    if (c.content && !c.deleted && !c.link) {
      EXPECT_EQ(harness::read_file(name), c.content) << c.what;
    }
  }
}

TEST(UserFiles, AnAddKeepsTheUsersFileBesideTheNewVersion) {
  const std::string alice = "alice ALL=(ALL) ALL\n", added = "the vendor's alice\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // besides the user's file
    const char* keptAs;                                       // nullptr: not kept
    bool base;
  } cases[] = {
      {"a free name beside it", {}, "alice.parvane-user", false},
      {"that name taken by another file", {{"alice.parvane-user", "another"}}, "alice.parvane-user-2", false},
      {"in a base package, replaced as before", {}, nullptr, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    harness::write_file(dir / "alice", alice);
    for (const auto& [n, content] : c.before) harness::write_file(dir / n, content);
    std::vector<Entry> entries;
    if (!c.base) entries.push_back(file_info("alice", nullptr, &added));
    entries.push_back(harness::add_entry("alice", added));
    RunResult r = run(entries, dir.path(), c.base);
    Transcript t = harness::run_start();
    t.adding("alice");
    if (c.keptAs) t.kept_as(c.keptAs);
    t.successful().report(0, 0, 1, 0, 0, 0);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, t.bytes) << c.what;
    auto expected = std::map<std::string, std::string>(c.before.begin(), c.before.end());
    expected["alice"] = added;
    if (c.keptAs) expected[c.keptAs] = alice;
    EXPECT_EQ(harness::tree(dir.path()), expected) << c.what;
    if (!c.base) {
      EXPECT_EQ(stamp_of(dir / "alice"), PACKAGE_STAMP) << c.what;
    }
  }
}

TEST(UserFiles, ASecondRunWritesNothingAndOnlyStampsWhatChanged) {
  // An update, an add and a delete, each with its info. After the first
  // run, files in their new version got another mode and time by other
  // means (a copy made by hand): the second run writes no byte, reads no
  // package entry into a file, and gives them the package's mode and time.
  const std::string oldU = "update me, old\n", newU = "update me, new and longer\n";
  const std::string dataA = "an added file\n";
  std::vector<Entry> entries = {
      file_info("U", &oldU, &newU),
      harness::update_entry("U", "", "U", oldU, newU),
      file_info("A", nullptr, &dataA),
      harness::add_entry("A", dataA),
      file_info("D", &OLD, nullptr, false),
      delete_entry("D"),
  };
  TempDir scratch, dir;
  make(scratch / "update", entries);
  harness::write_file(dir / "U", oldU);
  harness::write_file(dir / "D", OLD);
  ASSERT_EQ(harness::run_in_process(scratch / "update", dir.path()), 0);
  const std::map<std::string, std::string> updated = {{"A", dataA}, {"U", newU}};
  ASSERT_EQ(harness::tree(dir.path()), updated);
  for (const char* n : {"A", "U"}) {
    EXPECT_EQ(stamp_of(dir / n), PACKAGE_STAMP) << n;
    ASSERT_EQ(chmod((dir / n).c_str(), 0600), 0);
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / n).c_str(), times, 0), 0);
  }
  platform_reset_calls();
  ASSERT_EQ(harness::run_in_process(scratch / "update", dir.path(), (scratch / "console").c_str(), false), 0);
  EXPECT_EQ(platform_call_count(SVC_WRITE), 0u);
  EXPECT_EQ(platform_call_count(SVC_REPLACE), 0u);
  EXPECT_EQ(platform_call_count(SVC_UNNAMED), 0u);
  EXPECT_EQ(harness::tree(dir.path()), updated);
  for (const char* n : {"A", "U"}) EXPECT_EQ(stamp_of(dir / n), PACKAGE_STAMP) << n;
  Transcript t = harness::run_start();
  t.verifying("U").up_to_date().adding("A").up_to_date().deleting("D").successful();
  t.report(0, 0, 0, 1, 0, 2);
  EXPECT_EQ(harness::read_file(scratch / "console"), t.bytes);
}

TEST(UserFiles, AFileInfoThatDoesNotFitItsDeleteIsMalformed) {
  struct Case {
    const char* what;
    Entry info;
  } cases[] = {
      {"no old digest", file_info("D", nullptr, &NEW, false)},
      {"a mode and time", file_info("D", &OLD, nullptr, true)},
      {"another name", file_info("E", &OLD, nullptr, false)},
      // The mark of a configuration file fits an add alone.
      {"a configuration file's mark", file_info("D", &OLD, nullptr, false, EXT_CONFIG_FILE)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    harness::write_file(dir / "D", OLD);
    RunResult r = run({c.info, delete_entry("D")}, dir.path());
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(harness::tree(dir.path()), (std::map<std::string, std::string>{{"D", OLD}})) << c.what;
  }
}

}  // namespace
