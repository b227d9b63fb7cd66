// The user's files through the real programs: parvane-build writes the
// digests that tell the vendor's versions from the user's, and the shipped
// engine keeps what the user wrote. An edited file to delete stays, an
// administrator's own file at an added name is kept beside the new version,
// and a second run over a finished update writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console/console.h"
#include "harness.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;
using trees::Layout;

namespace {

// Builds dir/update from dir/old and dir/new with the options given.
RunResult build(const TempDir& dir, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {trees::builder_path(), "--quiet", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {dir / "old", dir / "new", "-o", dir / "update"});
  return trees::run_command(argv, dir.path());
}

void write_pair(const TempDir& dir, const Layout& oldLayout, const Layout& newLayout) {
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
  trees::write_tree(dir / "old", oldLayout, 1700000000);
  trees::write_tree(dir / "new", newLayout, 1710000000);
}

// A count of the engine's closing report, by its message.
unsigned counter(const std::string& transcript, int message) {
  size_t at = transcript.find(harness::MESSAGES[message]);
  if (at == std::string::npos) return ~0u;
  return unsigned(std::stoul(transcript.substr(at + std::strlen(harness::MESSAGES[message]) + 1, 8)));
}

bool says(const std::string& transcript, const harness::Transcript& line) {
  return transcript.find(line.bytes) != std::string::npos;
}

harness::Transcript line() { return harness::Transcript(); }

// Every regular file below root with its inode and modification time: a
// file written again gets another inode (a new file renamed over it).
std::map<std::string, std::pair<ino_t, int64_t>> identities(const std::string& root) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
    if (S_ISREG(st.st_mode)) out[rel] = {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  });
  return out;
}

const Layout OLD_TREE = {{"bin/app", "the program, version 1\n"},
                         {"etc/app.conf", "colour = blue\n"},
                         {"etc/ssh_config", "Host *\n  ForwardAgent no\n"},
                         {"share/obsolete.txt", "no longer shipped\n"}};
const Layout NEW_TREE = {{"bin/app", "the program, version 2, much improved\n"},
                         {"etc/app.conf", "colour = blue\n"},
                         {"etc/sudoers.d/alice", "the vendor's alice\n"},
                         {"share/new.txt", "a new file\n"}};

TEST(UserFilesEndToEnd, AnEditedFileToDeleteAndAnAdminsFileAtAnAddsNameSurvive) {
  TempDir dir;
  write_pair(dir, OLD_TREE, NEW_TREE);
  ASSERT_EQ(build(dir).status, 0);
  trees::copy_tree(dir / "old", dir / "install");
  // The administrator edits a file the update deletes, and puts a file of
  // their own where the update adds one.
  const std::string edited = "Host *\n  ForwardAgent yes\n", admins = "alice ALL=(ALL) ALL\n";
  harness::write_file(dir / "install/etc/ssh_config", edited);
  mkdir((dir / "install/etc/sudoers.d").c_str(), 0755);
  harness::write_file(dir / "install/etc/sudoers.d/alice", admins);

  RunResult first = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_TRUE(says(first.err, line().deleting("etc\\ssh_config").kept_changed())) << first.err;
  EXPECT_TRUE(says(first.err, line().adding("etc\\sudoers.d\\alice").kept_as("etc\\sudoers.d\\alice.parvane-user")))
      << first.err;
  // The rest is the new tree; the user's two files are there as they were.
  auto expected = harness::tree(dir / "new");
  expected["etc/ssh_config"] = edited;
  expected["etc/sudoers.d/alice.parvane-user"] = admins;
  EXPECT_EQ(harness::tree(dir / "install"), expected);

  // Run again: the kept file is listed again, nothing else is written, and
  // the copy beside the new version is not made a second time.
  auto before = identities(dir / "install");
  RunResult second = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_TRUE(says(second.err, line().deleting("etc\\ssh_config").kept_changed())) << second.err;
  EXPECT_EQ(identities(dir / "install"), before);
  EXPECT_FALSE(harness::exists(dir / "install/etc/sudoers.d/alice.parvane-user-2"));
}

TEST(UserFilesEndToEnd, ASecondRunOverAFinishedUpdateWritesNothing) {
  TempDir dir;
  write_pair(dir, OLD_TREE, NEW_TREE);
  ASSERT_EQ(build(dir).status, 0);
  trees::copy_tree(dir / "old", dir / "install");
  RunResult first = harness::run_program(dir / "update", dir / "install");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "new"));
  auto before = identities(dir / "install");
  RunResult second = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(counter(second.err, MSG_FILES_ADDED), 0u) << second.err;
  EXPECT_EQ(counter(second.err, MSG_FILES_UPDATED), 0u) << second.err;
  // The update and both adds found in their new version.
  EXPECT_EQ(counter(second.err, MSG_FILES_UP_TO_DATE), 3u) << second.err;
  EXPECT_EQ(identities(dir / "install"), before) << "no file written again";
  EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "new"));
}

}  // namespace
