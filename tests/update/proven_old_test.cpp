// Old versions that the first pass proved by their digests: the apply pass
// takes them on that proof while the file stays in the same state, and reads
// the file again the moment anything changed it in between.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "builder/build.h"
#include "harness.h"
#include "in_process.h"
#include "platform/os2.h"
#include "update/update.h"

using harness::TempDir;

namespace {

// Bytes read from files whose path ends in watchedSuffix, and a change made
// to the installation at the first directory search after those reads
// reached changeAfter bytes: between the first pass's read of the file and
// the apply pass's search for it.
std::string watchedSuffix;
uint64_t watchedBytes, changeAfter;
std::function<void()> changeBetweenPasses;

void watch_reads(PlatformService service, HFILE hf, ULONG count) {
  if (service == SVC_READ && hf > 2) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%u", unsigned(hf));
    ssize_t n = readlink(link, path, sizeof path - 1);
    std::string p(path, n > 0 ? size_t(n) : 0);
    if (p.size() >= watchedSuffix.size() && p.compare(p.size() - watchedSuffix.size(), watchedSuffix.size(), watchedSuffix) == 0)
      watchedBytes += count;
  }
  if (service == SVC_FINDFIRST && changeBetweenPasses && watchedBytes >= changeAfter) {
    auto change = changeBetweenPasses;
    changeBetweenPasses = nullptr;
    change();
  }
}

// Noise, so that the builder's choice of patch or delta does not matter.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

void rewrite_keeping_time(const std::string& path, const std::string& content) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  harness::write_file(path, content);
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ProvenOld, TheApplyPassReadsAFileAgainOnlyWhenItChanged) {
  const std::string oldF = noise(60000, 1), newF = oldF.substr(0, 30000) + noise(5000, 2) + oldF.substr(30000);
  std::string otherF = oldF;
  otherF[40000] = char(otherF[40000] + 1);
  std::string otherNew = newF;
  otherNew[100] = char(otherNew[100] + 1);

  TempDir trees;
  mkdir((trees / "old").c_str(), 0755);
  mkdir((trees / "new").c_str(), 0755);
  harness::write_file(trees / "old/F.EXE", oldF);
  harness::write_file(trees / "new/F.EXE", newF);
  for (bool subdirs : {false, true}) {
    builder::BuildOptions o;
    o.oldDir = trees / "old";
    o.newDir = trees / "new";
    o.output = trees / (subdirs ? "update-subdirs" : "update");
    o.enginePath = harness::engine_path();
    o.verifyFirst = true;
    o.searchSubdirs = subdirs;
    builder::BuildResult result;
    builder::Diagnostics diag;
    ASSERT_TRUE(builder::build_update(o, &result, &diag)) << (diag.errors.empty() ? "" : diag.errors[0]);
  }

  struct Case {
    const char* what;
    bool inSubdir;         // the file lies in SUB, where the search finds it
    bool upToDate;         // the file is the new version in the first pass
    int change;            // 0 none, 1 its mode set again, 2 a copy renamed over it, 3 rewritten, time put back
    int status;
    const char* expected;  // "new", "other", "other new"
  } cases[] = {
      {"unchanged", false, false, 0, 0, "new"},
      {"mode set again", false, false, 1, 0, "new"},
      {"a copy renamed over it", false, false, 2, 0, "new"},
      {"rewritten, time put back", false, false, 3, 1, "other"},
      {"in a subdirectory, unchanged", true, false, 0, 0, "new"},
      {"in a subdirectory, mode set again", true, false, 1, 0, "new"},
      {"in a subdirectory, rewritten", true, false, 3, 1, "other"},
      {"up to date, then rewritten", false, true, 3, 1, "other new"},
  };
  // Every installation is laid first and left to settle once: a state
  // changed less than a clock step ago proves nothing.
  std::vector<std::unique_ptr<TempDir>> installs;
  for (const Case& c : cases) {
    installs.push_back(std::make_unique<TempDir>());
    const TempDir& dir = *installs.back();
    if (c.inSubdir) mkdir((dir / "SUB").c_str(), 0755);
    harness::write_file(dir / (c.inSubdir ? "SUB/F.EXE" : "F.EXE"), c.upToDate ? newF : oldF);
  }
  usleep(250000);

  uint64_t unchangedReads[2] = {0, 0};
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const TempDir& dir = *installs[k];
    const std::string target = dir / (c.inSubdir ? "SUB/F.EXE" : "F.EXE");
    TempDir aside;
    watchedSuffix = "/F.EXE";
    watchedBytes = 0;
    changeAfter = c.upToDate ? newF.size() : oldF.size();
    changeBetweenPasses = [&] {
      switch (c.change) {
        case 1: ASSERT_EQ(chmod(target.c_str(), 0644), 0); break;
        case 2:
          harness::write_file(aside / "copy", oldF);
          ASSERT_EQ(rename((aside / "copy").c_str(), target.c_str()), 0);
          break;
        case 3: rewrite_keeping_time(target, c.upToDate ? otherNew : otherF); break;
      }
    };
    platform_set_trace(watch_reads);
    const std::string console = aside / "console";
    int status = harness::run_in_process(trees / (c.inSubdir ? "update-subdirs" : "update"), dir.path(),
                                         console.c_str());
    platform_set_trace(nullptr);
    EXPECT_EQ(changeBetweenPasses, nullptr) << "no change was made";
    changeBetweenPasses = nullptr;
    EXPECT_EQ(status, c.status) << harness::read_file(console);
    std::string expected = std::string(c.expected) == "new"     ? newF
                           : std::string(c.expected) == "other" ? otherF
                                                                : otherNew;
    EXPECT_EQ(harness::read_file(target) == expected, true) << c.expected;
    if (c.status != 0) {
      // Found to be neither version by the search, not by the output's test.
      EXPECT_NE(harness::read_file(console).find(harness::MESSAGES[MSG_INVALID_FILE]), std::string::npos);
      EXPECT_EQ(harness::read_file(console).find(harness::MESSAGES[MSG_CORRUPT]), std::string::npos);
    }
    // A file found unchanged is not read for its digest again; one whose
    // state changed is, once more.
    uint64_t& reference = unchangedReads[c.inSubdir];
    if (c.change == 0) reference = watchedBytes;
    if (c.change == 1 || c.change == 2) {
      EXPECT_EQ(watchedBytes, reference + oldF.size());
    }
  }
  EXPECT_GE(unchangedReads[0], oldF.size());
}

// The table holds PROVEN_OLD_MAX files and takes no more; a file noted
// again in another state replaces its earlier state; a settled state is
// needed, and so is the digest's read.
TEST(ProvenOld, TheTableIsBoundedAndKeepsOneStateAFile) {
  TempDir dir;
  const uint32_t files = PROVEN_OLD_MAX + 20;
  for (uint32_t k = 0; k < files; k++) harness::write_file(dir / std::to_string(k), "file " + std::to_string(k));
  harness::write_file(dir / "fresh", "fresh");
  usleep(250000);
  proven_old_reset();
  FileChecksum sum{};
  harness::write_file(dir / "fresh", "written again");
  proven_old_note(file_checksum((dir / "fresh").c_str(), true));
  proven_old_note(file_checksum((dir / "0").c_str(), false));
  EXPECT_FALSE(proven_old_find((dir / "fresh").c_str(), &sum));
  EXPECT_FALSE(proven_old_find((dir / "0").c_str(), &sum));
  for (uint32_t k = 0; k < files; k++) proven_old_note(file_checksum((dir / std::to_string(k)).c_str(), true));
  for (uint32_t k = 0; k < files; k++) {
    bool found = proven_old_find((dir / std::to_string(k)).c_str(), &sum);
    ASSERT_EQ(found, k < PROVEN_OLD_MAX) << k;
    if (found) {
      ASSERT_EQ(sum.checksum, harness::checksum("file " + std::to_string(k))) << k;
    }
  }
  // The same file in a new state takes its slot, and a full table has room
  // for it.
  harness::write_file(dir / "0", "file 0, again");
  EXPECT_FALSE(proven_old_find((dir / "0").c_str(), &sum));
  usleep(250000);
  proven_old_note(file_checksum((dir / "0").c_str(), true));
  ASSERT_TRUE(proven_old_find((dir / "0").c_str(), &sum));
  EXPECT_EQ(sum.checksum, harness::checksum("file 0, again"));
  EXPECT_EQ(sum.size, 13u);
  proven_old_reset();
  EXPECT_FALSE(proven_old_find((dir / "0").c_str(), &sum));
}

}  // namespace
