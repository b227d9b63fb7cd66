// The engine as it ships, when what surrounds the run fails under it: the
// reader of its console goes away, or a file that a delta copies from
// shrinks while it is mapped. Neither may end the process: the run goes on
// to its end and its status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "builder/build.h"
#include "builder/diff/delta.h"
#include "harness.h"
#include "patches.h"
#include "trees.h"

namespace {

using harness::TempDir;

std::string random_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = char(x >> 24);
  }
  return s;
}

// Builds dir/update from dir/old to dir/new with the shipped engine.
void build(const TempDir& dir) {
  builder::BuildOptions o;
  o.oldDir = dir / "old";
  o.newDir = dir / "new";
  o.output = dir / "update";
  o.enginePath = harness::engine_path();
  builder::BuildResult result;
  builder::Diagnostics diag;
  ASSERT_TRUE(builder::build_update(o, &result, &diag)) << (diag.errors.empty() ? "" : diag.errors[0]);
}

// Starts the update in dir with standard error and output on errFd and the
// default action for SIGPIPE, as a shell starts it ("update 2>&1 | head").
pid_t start(const std::string& update, const std::string& dir, int errFd) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(errFd, 1) < 0 || dup2(errFd, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execl(update.c_str(), update.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The exit status, or 128 + the signal that ended the process.
int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A console whose reader has gone, before the first byte or after the
// first line: what the engine prints is lost, the update is not.
TEST(Surroundings, AConsoleWithoutItsReaderStopsNothing) {
  TempDir dir;
  trees::Layout oldLayout, newLayout;
  for (int i = 0; i < 40; i++) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    oldLayout[name] = "old " + std::to_string(i) + "\n";
    newLayout[name] = "new " + std::to_string(i) + "\n";
  }
  newLayout["added/one.txt"] = "added";
  trees::write_tree(dir / "old", oldLayout);
  trees::write_tree(dir / "new", newLayout);
  build(dir);
  for (const bool afterFirstLine : {false, true}) {
    SCOPED_TRACE(afterFirstLine ? "closed after the first line" : "closed before the first byte");
    const std::string run = dir / (afterFirstLine ? "run-line" : "run-none");
    trees::copy_tree(dir / "old", run);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (!afterFirstLine) close(fds[0]);
    const pid_t pid = start(dir / "update", run, fds[1]);
    ASSERT_GT(pid, 0);
    close(fds[1]);
    if (afterFirstLine) {
      char c = 0;
      while (read(fds[0], &c, 1) == 1 && c != '\n') {
      }
      close(fds[0]);
    }
    EXPECT_EQ(wait_status(pid), 0) << "141 is the end by SIGPIPE";
    EXPECT_EQ(harness::tree(run), harness::tree(dir / "new"));
  }
}

// The file name that the process maps, as /proc/PID/maps lists it.
bool maps_file(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

// Another program cuts a delta's source short while the engine copies from
// its mapped pages: the copy faults (SIGBUS). The entry fails with its
// message, the entries after it are made, and the run ends with status 1.
TEST(Surroundings, ADeltaSourceCutShortWhileMappedFailsItsEntryOnly) {
  TempDir dir;
  // APP's new version is a copy of LIB, large so that the copy from it lasts
  // while the test cuts it; ZZ's entry comes after.
  const std::string lib = random_bytes(32u << 20, 1);
  std::vector<uint8_t> delta;
  builder::DeltaEncoder enc(&delta, {{"LIB", uint32_t(lib.size())}});
  enc.copy(1, 0, uint32_t(lib.size()));
  enc.finish();
  harness::make_update_ours(dir / "update", harness::package_of(0, {harness::delta_entry("APP", "small", lib, delta),
                                                               harness::update_entry("ZZ", "", "ZZ", "old", "new")}));
  const trees::Layout oldLayout = {{"LIB", lib}, {"APP", "small"}, {"ZZ", "old"}};
  trees::write_tree(dir / "old", oldLayout);
  // Each attempt cuts the source as soon as the engine has mapped it; an
  // attempt whose copy ended first proves nothing, and the next one runs.
  int cutDuringCopy = 0;
  for (int attempt = 0; attempt < 5 && cutDuringCopy == 0; attempt++) {
    const std::string run = dir / ("run" + std::to_string(attempt));
    trees::copy_tree(dir / "old", run);
    const std::string err = dir / ("err" + std::to_string(attempt));
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(errFd, 0);
    const pid_t pid = start(dir / "update", run, errFd);
    ASSERT_GT(pid, 0);
    close(errFd);
    const std::string mapped = run + "/LIB";
    bool cut = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cut && std::chrono::steady_clock::now() < end) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {  // ended before the map was seen
        ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
        break;
      }
      if (maps_file(pid, mapped)) cut = truncate(mapped.c_str(), 4096) == 0;
    }
    if (!cut) continue;
    const int status = wait_status(pid);
    ASSERT_LT(status, 128) << "the engine ended by signal " << status - 128;
    if (status == 0) continue;  // the copy was done before the cut
    cutDuringCopy++;
    EXPECT_EQ(status, 1);
    const std::string transcript = harness::read_file(err);
    EXPECT_NE(transcript.find(std::string("APP ") + harness::MESSAGES[MSG_REPLACE_FAILED]), std::string::npos)
        << transcript;
    EXPECT_EQ(harness::read_file(run + "/APP"), "small");
    EXPECT_EQ(harness::read_file(run + "/ZZ"), "new");
  }
  EXPECT_EQ(cutDuringCopy, 1) << "no attempt cut the source while the engine copied from it";
}

}  // namespace
