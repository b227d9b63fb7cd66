// Every bit of a builder-made update's appended part (digest block,
// StreamHeader, compressed stream, trailer) flipped, and the file cut at
// every length behind the engine's image: the package digest stops each run
// with message 33 before anything changes. Runs in this process, like the
// other sweeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "engine_runner.h"
#include "harness.h"
#include "package/extension.h"

using harness::TempDir;

namespace {

// Every file's contents and mode below root.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%o %lld.%09ld:", unsigned(st.st_mode), (long long)st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec);
    std::string& v = out[rel];
    v = stamp;
    if (S_ISREG(st.st_mode)) v.append(harness::read_file(root + "/" + rel));
  });
  return out;
}

void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    std::string full = root + "/" + path;
    std::string parent = full.substr(0, full.rfind('/'));
    harness::run_command({"/bin/mkdir", "-p", parent}, "/");
    harness::write_file(full, content);
  }
}

// Every bit of a builder-made update's appended part flipped, and the file
// cut at every length behind the engine: each run stops with message 33 and
// status 255, and the installation stays as it was.
TEST(Extension, EveryDamageToTheAppendedPartStops) {
  hardening::prefer_memory_tmpdir();
  TempDir dir;
  write_tree(dir / "old", {{"a.txt", "alpha version one\n"}, {"d/b.txt", "bravo"}, {"gone", "x"}});
  write_tree(dir / "new", {{"a.txt", "alpha version two\n"}, {"d/b.txt", "bravo"}, {"c.txt", "new"}});
  ASSERT_EQ(symlink("a.txt", (dir / "new/link").c_str()), 0);
  chmod((dir / "new/c.txt").c_str(), 0600);
  harness::RunResult b = harness::run_command(
      {std::string(PARVANE_BIN_DIR) + "/parvane-build", "--quiet", dir / "old", dir / "new", "-o", dir / "update"},
      dir.path());
  ASSERT_EQ(b.status, 0) << b.err;
  std::string file = harness::read_file(dir / "update");
  uint64_t end = 0;
  ASSERT_TRUE(elf_image_end(reinterpret_cast<const uint8_t*>(file.data()), std::min<size_t>(file.size(), ELF_HEAD_SIZE),
                            file.size(), &end));
  const size_t imageEnd = size_t(end);
  ASSERT_EQ(file.compare(imageEnd, 8, "PRVNDGST"), 0) << "no digest block behind the engine";

  harness::run_command({"/bin/cp", "-a", dir / "old", dir / "install"}, "/");
  auto before = snapshot(dir / "install");
  hardening::EngineRunner runner;
  std::string damaged = dir / "damaged";
  int stopped = 0, runs = 0, problems = 0;
  auto run = [&](const std::string& bytes, const char* kind, size_t at, int bit) {
    char what[64];
    std::snprintf(what, sizeof what, "%s %zu (bit %d)", kind, at, bit);
    {
      std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    std::string console;
    int code = runner.run(damaged, dir / "install", &console);
    runs++;
    bool ok = code == -1 && console.find(harness::MESSAGES[33]) != std::string::npos;
    stopped += ok;
    if (!ok && problems++ < 5) ADD_FAILURE() << what << ": exit code " << code;
    if (snapshot(dir / "install") != before) {
      ADD_FAILURE() << what << " changed the installation";
      harness::run_command({"/bin/rm", "-rf", dir / "install"}, "/");
      harness::run_command({"/bin/cp", "-a", dir / "old", dir / "install"}, "/");
      before = snapshot(dir / "install");
    }
  };
  for (size_t at = imageEnd; at < file.size(); at++)
    for (int bit = 0; bit < 8; bit++) {
      std::string d = file;
      d[at] = char(d[at] ^ (1 << bit));
      run(d, "flipped byte", at - imageEnd, bit);
    }
  for (size_t length = imageEnd; length < file.size(); length++)
    run(file.substr(0, length), "cut to length", length - imageEnd, 0);
  EXPECT_EQ(stopped, runs);
  std::cout << runs << " damaged updates, " << stopped << " stopped\n";

  // The intact update applies.
  std::string console;
  EXPECT_EQ(runner.run(dir / "update", dir / "install", &console), 0) << console;
}

}  // namespace
