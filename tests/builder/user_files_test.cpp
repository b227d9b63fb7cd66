// The user's files through the real programs: parvane-build writes the
// digests that tell the vendor's versions from the user's, and the shipped
// engine keeps what the user wrote. An edited file to delete stays, an
// administrator's own file at an added name is kept beside the new version,
// and a second run over a finished update writes nothing. Configuration
// files (--config) the user changed stay, their new versions beside them;
// excluded names (--exclude) are neither updated nor checked.
#include <gtest/gtest.h>
#include <fcntl.h>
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

// Every regular file and link below root with its inode and modification
// time: one written again gets another inode (a new one renamed over it).
std::map<std::string, std::pair<ino_t, int64_t>> identities(const std::string& root) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) out[rel] = {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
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

  RunResult inspect = trees::run_command({trees::builder_path(), "inspect", dir / "update"}, dir.path());
  EXPECT_NE(inspect.out.find("2 deletes (2 keeping a file the user changed)"), std::string::npos) << inspect.out;
  RunResult check = harness::run_command({dir / "update", "--check"}, dir / "install");
  EXPECT_TRUE(says(check.err, line().deleting("etc\\ssh_config").kept_changed())) << check.err;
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

// A link at root/name to target, with the time seconds.
void make_link(const std::string& root, const std::string& name, const char* target, int64_t seconds) {
  const std::string path = root + "/" + name;
  ASSERT_EQ(symlink(target, path.c_str()), 0) << path;
  struct timespec t[2] = {{0, UTIME_OMIT}, {time_t(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(UserFilesEndToEnd, ASecondRunOverAFinishedUpdateWritesNothing) {
  TempDir dir;
  write_pair(dir, OLD_TREE, NEW_TREE);
  // A link the update adds and one whose target it changes: a second run
  // finds both as the package gives them and makes neither again.
  make_link(dir / "old", "bin/previous", "app.1", 1700000000);
  make_link(dir / "new", "bin/previous", "app", 1710000000);
  make_link(dir / "new", "bin/current", "app", 1710000000);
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
  // The update, both adds and both links found in their new version.
  EXPECT_EQ(counter(second.err, MSG_FILES_UP_TO_DATE), 5u) << second.err;
  EXPECT_EQ(identities(dir / "install"), before) << "no file written again";
  EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "new"));
}

TEST(UserFilesEndToEnd, ConfigurationFilesTheUserChangedStayWithTheNewVersionBeside) {
  TempDir dir;
  // A name longer than a base record holds, whose new name beside it too.
  const std::string longConf = std::string(200, 'c') + ".conf";
  write_pair(dir,
             {{"bin/app", "version 1\n"},
              {"etc/app.conf", "colour = blue\n"},
              {"etc/size.conf", "size = 1\n"},
              {"etc/same.conf", "stays\n"},
              {"etc/" + longConf, "long = 1\n"}},
             {{"bin/app", "version 2\n"},
              {"etc/app.conf", "colour = blue\nshape = round\n"},
              {"etc/" + longConf, "long = 2\n"},
              {"etc/size.conf", "size = 2\n"},
              {"etc/same.conf", "stays\n"},
              {"etc/new.conf", "the vendor's new file\n"}});
  trees::set_mtime(dir / "new/etc/same.conf", 1700000000);
  RunResult b = build(dir, {"--config", "etc/**"});
  ASSERT_EQ(b.status, 0) << b.err;
  RunResult inspect = trees::run_command({trees::builder_path(), "inspect", "--list", dir / "update"}, dir.path());
  EXPECT_NE(inspect.out.find("3 configuration files"), std::string::npos) << inspect.out;
  trees::copy_tree(dir / "old", dir / "install");
  // The administrator changed one marked file, left another as shipped, and
  // made their own where the update adds one, beside a name already taken.
  harness::write_file(dir / "install/etc/app.conf", "colour = red\n");
  harness::write_file(dir / ("install/etc/" + longConf), "long = mine\n");
  harness::write_file(dir / "install/etc/new.conf", "mine\n");
  harness::write_file(dir / "install/etc/new.conf.parvane-new", "notes\n");

  // A check says what would stay, and changes nothing.
  auto untouched = harness::tree(dir / "install");
  RunResult check = harness::run_command({dir / "update", "--check"}, dir / "install");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(says(check.err, line().adding("etc\\app.conf").config_kept("etc\\app.conf.parvane-new"))) << check.err;
  EXPECT_TRUE(says(check.err, line().adding("etc\\new.conf").config_kept("etc\\new.conf.parvane-new-2")))
      << check.err;
  EXPECT_TRUE(says(check.err, line().adding("etc\\" + longConf).config_kept("etc\\" + longConf + ".parvane-new")))
      << check.err;
  EXPECT_EQ(harness::tree(dir / "install"), untouched);

  RunResult first = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(says(first.err, line().adding("etc\\app.conf").config_kept("etc\\app.conf.parvane-new").successful()))
      << first.err;
  EXPECT_EQ(counter(first.err, MSG_CONFIGS_KEPT), 3u) << first.err;
  auto expected = harness::tree(dir / "new");
  expected["etc/app.conf"] = "colour = red\n";
  expected["etc/app.conf.parvane-new"] = "colour = blue\nshape = round\n";
  expected["etc/new.conf"] = "mine\n";
  expected["etc/new.conf.parvane-new"] = "notes\n";
  expected["etc/new.conf.parvane-new-2"] = "the vendor's new file\n";
  expected["etc/" + longConf] = "long = mine\n";
  expected["etc/" + longConf + ".parvane-new"] = "long = 2\n";
  EXPECT_EQ(harness::tree(dir / "install"), expected) << "size.conf, unchanged by the user, updated";

  // A second run finds the new versions beside the user's, and writes
  // nothing.
  auto before = identities(dir / "install");
  RunResult second = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(counter(second.err, MSG_FILES_ADDED), 0u) << second.err;
  EXPECT_EQ(identities(dir / "install"), before);

  // Without the user's changes the marked files are updated as any other.
  trees::copy_tree(dir / "old", dir / "clean");
  RunResult clean = harness::run_program(dir / "update", dir / "clean");
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(counter(clean.err, MSG_CONFIGS_KEPT), ~0u) << "no line when none is kept";
  EXPECT_EQ(harness::tree(dir / "clean"), harness::tree(dir / "new"));
}

TEST(UserFilesEndToEnd, ExcludedNamesAreNeitherUpdatedNorChecked) {
  TempDir dir;
  write_pair(dir,
             {{"bin/app", "version 1\n"},
              {"var/log/app.log", "the vendor's log\n"},
              {"var/cache/index", "old index\n"},
              {"var/lib/state", "old state\n"}},
             {{"bin/app", "version 2\n"},
              {"var/log/app.log", "another log\n"},
              {"var/log/new.log", "new\n"},
              {"var/lib/state", "new state\n"}});
  harness::write_file(dir / "excludes", "# what each machine has of its own\nvar/log/\n/var/cache/\n");
  RunResult b = build(dir, {"--exclude-from", dir / "excludes", "-v"});
  ASSERT_EQ(b.status, 0) << b.err;
  // The listing of the entries (-v, on standard error) has the patterns'
  // record and no entry of theirs.
  EXPECT_NE(b.err.find("exclude var/log/ /var/cache/\n"), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("var\\lib\\state"), std::string::npos) << b.err;
  EXPECT_EQ(b.err.find("var\\log"), std::string::npos) << b.err;
  EXPECT_EQ(b.err.find("var\\cache"), std::string::npos) << b.err;
  // inspect and a check name the patterns.
  RunResult inspect = trees::run_command({trees::builder_path(), "inspect", dir / "update"}, dir.path());
  EXPECT_NE(inspect.out.find("excluded: var/log/ /var/cache/\n"), std::string::npos) << inspect.out;
  RunResult json = trees::run_command({trees::builder_path(), "inspect", "--json", dir / "update"}, dir.path());
  EXPECT_NE(json.out.find("\"excluded\": [\"var/log/\", \"/var/cache/\"]"), std::string::npos) << json.out;
  trees::copy_tree(dir / "old", dir / "install");
  RunResult check = harness::run_command({dir / "update", "--check"}, dir / "install");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(says(check.err, line().excluded({"var/log/", "/var/cache/"}))) << check.err;
  // The machine's own logs and caches differ from the vendor's.
  harness::write_file(dir / "install/var/log/app.log", "this machine's log\n");
  harness::write_file(dir / "install/var/cache/index", "this machine's index\n");
  RunResult r = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::read_file(dir / "install/bin/app"), "version 2\n");
  EXPECT_EQ(harness::read_file(dir / "install/var/lib/state"), "new state\n");
  EXPECT_EQ(harness::read_file(dir / "install/var/log/app.log"), "this machine's log\n");
  EXPECT_EQ(harness::read_file(dir / "install/var/cache/index"), "this machine's index\n");
  EXPECT_FALSE(harness::exists(dir / "install/var/log/new.log"));

  RunResult bad = build(dir, {"--exclude", "/"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find("--exclude: the pattern \"/\" names no file"), std::string::npos) << bad.err;
  RunResult compat = build(dir, {"--compat", "--config", "etc/"});
  EXPECT_EQ(compat.status, 2) << compat.err;
}

}  // namespace
