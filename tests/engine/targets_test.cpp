// The engines for the other Linux targets, run under Debian's user-mode
// emulators (qemu-user-static) called on the update file directly, so that
// no binfmt registration is needed: the demo's update applied whole, a
// damaged update and a wrong password refused with nothing changed. Each
// target is skipped, saying why, where its engine or its emulator is
// missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "trees.h"

namespace {

using harness::RunResult;
using harness::TempDir;

struct Target {
  const char* name;
  const char* emulator;
};
constexpr Target TARGETS[] = {
    {"linux-arm64", "/usr/bin/qemu-aarch64-static"},
    {"linux-armhf", "/usr/bin/qemu-arm-static"},
    {"linux-i386", "/usr/bin/qemu-i386-static"},
};

// Every regular file of the tree but the undo folder's.
std::map<std::string, std::string> installed(const std::string& root) {
  std::map<std::string, std::string> t = harness::tree(root);
  for (auto it = t.begin(); it != t.end();) it = it->first.rfind("_PARVANE.UND/", 0) == 0 ? t.erase(it) : ++it;
  return t;
}

class Targets : public testing::TestWithParam<Target> {};

TEST_P(Targets, TheDemoUpdateAppliesAndDamageOrAWrongPasswordChangesNothing) {
  const Target& t = GetParam();
  const std::string engine = std::string(PARVANE_BIN_DIR) + "/parvane-engine-" + t.name;
  if (access(engine.c_str(), F_OK) != 0)
    GTEST_SKIP() << "no " << t.name << " engine: its cross compiler or musl is missing (tools/setup.sh cross)";
  if (access(t.emulator, X_OK) != 0)
    GTEST_SKIP() << t.emulator << " is missing (apt-get install qemu-user-static)";
  struct stat st;
  ASSERT_EQ(stat(engine.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 131072) << "the " << t.name << " engine is larger than 128 KiB";

  TempDir dir;
  const std::string oldTree = std::string(PARVANE_SOURCE_DIR) + "/examples/old";
  const std::string newTree = std::string(PARVANE_SOURCE_DIR) + "/examples/new";
  harness::write_file(dir / "password", "sesame\n");
  RunResult built = harness::run_command({trees::builder_path(), "-q", "--target", t.name, "--password-file",
                                          dir / "password", oldTree, newTree, "-o", dir / "update"},
                                         dir.path());
  ASSERT_EQ(built.status, 0) << built.err;

  auto run = [&](const std::string& update, const std::string& input) {
    std::string inst = dir / "inst";
    trees::run_command({"/bin/rm", "-rf", inst}, dir.path());
    trees::copy_tree(oldTree, inst);
    return harness::run_command({t.emulator, update}, inst, input);
  };
  const auto oldFiles = harness::tree(oldTree);
  RunResult wrong = run(dir / "update", "open\n");
  EXPECT_EQ(wrong.status, 254) << wrong.err;
  EXPECT_EQ(installed(dir / "inst"), oldFiles);

  std::string bytes = harness::read_file(dir / "update");
  bytes[bytes.size() - 100] ^= 0x20;
  harness::write_file(dir / "damaged", bytes);
  chmod((dir / "damaged").c_str(), 0755);
  RunResult damaged = run(dir / "damaged", "sesame\n");
  EXPECT_EQ(damaged.status, 255) << damaged.err;
  EXPECT_EQ(installed(dir / "inst"), oldFiles);

  RunResult good = run(dir / "update", "sesame\n");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(installed(dir / "inst"), harness::tree(newTree));
  // Run again, it finds every file in its new version.
  RunResult again = harness::run_command({t.emulator, dir / "update"}, dir / "inst", "sesame\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(installed(dir / "inst"), harness::tree(newTree));
}

INSTANTIATE_TEST_SUITE_P(Linux, Targets, testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<Target>& i) {
                           std::string n = i.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
