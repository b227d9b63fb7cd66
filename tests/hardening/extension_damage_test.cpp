// Every bit of a builder-made update's appended part (digest block,
// StreamHeader, compressed stream, trailer) flipped, and the file cut at
// every length behind the engine's image: the package digest stops each run
// with "Unable to Open Update File" before anything changes. Runs in this
// process, like the other sweeps. And the fields of the engine's own ELF header damaged, run as
// the engine ships: none makes the update apply as a base package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "harness.h"
#include "package/extension.h"
#include "package/image.h"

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

// Builds dir/update from dir/old to dir/new: changed, added, deleted and
// unchanged files, a link, modes.
void build_sample(const TempDir& dir) {
  write_tree(dir / "old", {{"a.txt", "alpha version one\n"}, {"d/b.txt", "bravo"}, {"gone", "x"}});
  write_tree(dir / "new", {{"a.txt", "alpha version two\n"}, {"d/b.txt", "bravo"}, {"c.txt", "new"}});
  ASSERT_EQ(symlink("a.txt", (dir / "new/link").c_str()), 0);
  chmod((dir / "new/c.txt").c_str(), 0600);
  chmod((dir / "new/d/b.txt").c_str(), 0640);
  harness::RunResult b = harness::run_command(
      {std::string(PARVANE_BIN_DIR) + "/parvane-build", "--quiet", dir / "old", dir / "new", "-o", dir / "update"},
      dir.path());
  ASSERT_EQ(b.status, 0) << b.err;
}

// Every bit of a builder-made update's appended part flipped, and the file
// cut at every length behind the engine: each run stops with "Unable to Open
// Update File" and status 255, and the installation stays as it was.
TEST(Extension, EveryDamageToTheAppendedPartStops) {
  hardening::prefer_memory_tmpdir();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(build_sample(dir));
  std::string file = harness::read_file(dir / "update");
  uint64_t end = 0;
  ASSERT_EQ(elf_image_end(reinterpret_cast<const uint8_t*>(file.data()), std::min<size_t>(file.size(), ELF_HEAD_SIZE),
                          file.size(), &end),
            GAP_NONE);
  const size_t imageEnd = size_t(end);
  ASSERT_EQ(file.compare(imageEnd, 8, "PRVNDGST"), 0) << "no digest block behind the engine";

  harness::run_command({"/bin/cp", "-a", dir / "old", dir / "install"}, "/");
  auto before = snapshot(dir / "install");
  hardening::EngineRunner runner;
  // The damaged file is written whole once and then changed in place, case
  // by case: a byte flipped and set back, the file cut and grown again by a
  // byte. Writing the whole file for each of the thousands of cases took
  // most of the test's time where the engine is megabytes (a build with the
  // sanitizers).
  std::string damaged = dir / "damaged";
  harness::write_file(damaged, file);
  const int fd = open(damaged.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto put = [&](size_t at, char byte) { ASSERT_EQ(pwrite(fd, &byte, 1, off_t(at)), 1); };
  int stopped = 0, runs = 0, problems = 0;
  auto run = [&](const char* kind, size_t at, int bit) {
    char what[64];
    std::snprintf(what, sizeof what, "%s %zu (bit %d)", kind, at, bit);
    std::string console;
    int code = runner.run(damaged, dir / "install", &console);
    runs++;
    bool ok = code == -1 && console.find(harness::MESSAGES[MSG_CANNOT_OPEN]) != std::string::npos;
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
      put(at, char(file[at] ^ (1 << bit)));
      run("flipped byte", at - imageEnd, bit);
      put(at, file[at]);
    }
  ASSERT_EQ(ftruncate(fd, off_t(imageEnd)), 0);
  for (size_t length = imageEnd; length < file.size(); length++) {
    run("cut to length", length - imageEnd, 0);
    put(length, file[length]);
  }
  close(fd);
  EXPECT_EQ(stopped, runs);
  std::cout << runs << " damaged updates, " << stopped << " stopped\n";

  // The intact update applies.
  std::string console;
  EXPECT_EQ(runner.run(dir / "update", dir / "install", &console), 0) << console;
}

// The engine's own ELF header damaged: the fields that place its program
// and section header tables and its segments, in the header and in every
// program header, each bit flipped, and each set to 0, to all ones and to
// the file's size, in an update the builder made with links, modes and
// exact times. Each damaged file runs as the engine program ships, in a
// process of its own. The outcomes accepted are those where the user's
// installation holds either the whole update or what it held before:
//   - status 0 with the installation exactly as the intact update leaves it
//     (the damage touched nothing the kernel or the engine reads);
//   - status 255 with nothing changed (the engine found the damage);
//   - the kernel refusing to start the file (execv fails: the runner's 121)
//     or the process dying by a signal, with nothing changed (the kernel
//     met the damage while loading, or the engine's code or data was loaded
//     wrongly; either way before the engine wrote anything).
// A run that ends with 0 and an installation other than the intact
// update's read the package as one of the base format: links, modes and
// times missing.
TEST(Extension, DamageToTheEngineHeaderNeverAppliesAsBase) {
#ifndef PARVANE_SHIPS_SMALL_ENGINE
  GTEST_SKIP() << "this build's engine is linked against glibc and the sanitizers' runtimes, whose "
                  "loader and start-up meet a damaged header in ways the shipped engine never does";
#endif
  hardening::prefer_memory_tmpdir();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(build_sample(dir));
  const std::string file = harness::read_file(dir / "update");
  ASSERT_GE(file.size(), 64u);
  const uint64_t phoff = get_le(reinterpret_cast<const uint8_t*>(file.data()) + 32, 8);
  const unsigned phnum = unsigned(get_le(reinterpret_cast<const uint8_t*>(file.data()) + 56, 2));
  ASSERT_GT(phnum, 0u);
  ASSERT_LE(phoff + phnum * 56, file.size());

  // What the intact update leaves: files with their contents, modes and
  // times, the link with its target.
  auto result = [](const std::string& root) {
    std::map<std::string, std::string> out;
    harness::for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "%o %lld.%09ld:", unsigned(st.st_mode),
                    S_ISDIR(st.st_mode) ? 0 : (long long)st.st_mtim.tv_sec, S_ISDIR(st.st_mode) ? 0 : st.st_mtim.tv_nsec);
      std::string& v = out[rel];
      v = stamp;
      if (S_ISREG(st.st_mode)) v.append(harness::read_file(root + "/" + rel));
      if (S_ISLNK(st.st_mode)) {
        char target[256];
        ssize_t n = readlink((root + "/" + rel).c_str(), target, sizeof target);
        v.append(target, size_t(n > 0 ? n : 0));
      }
    });
    return out;
  };
  // The intact update's result, once.
  std::map<std::string, std::string> full;
  {
    const std::string install = dir / "intact";
    harness::run_command({"/bin/cp", "-a", dir / "old", install}, "/");
    harness::RunResult intact = harness::run_program(dir / "update", install);
    ASSERT_EQ(intact.status, 0) << intact.err;
    full = result(install);
    ASSERT_EQ(full.count("link"), 1u);
  }

  // The fields: offset in the file, size in bytes, name, and whether every
  // bit is flipped (the fields that place the tables and the segments' file
  // bytes) or a sample of bits (those the kernel alone reads).
  struct Field {
    uint64_t at;
    int size;
    std::string name;
    bool everyBit;
  };
  std::vector<Field> fields = {{32, 8, "e_phoff", true},     {40, 8, "e_shoff", true},
                               {54, 2, "e_phentsize", true}, {56, 2, "e_phnum", true},
                               {58, 2, "e_shentsize", true}, {60, 2, "e_shnum", true}};
  static const struct {
    uint64_t at;
    int size;
    const char* name;
    bool everyBit;
  } PROGRAM_FIELDS[] = {{0, 4, "p_type", false},   {4, 4, "p_flags", false},  {8, 8, "p_offset", true},
                        {16, 8, "p_vaddr", false}, {24, 8, "p_paddr", false}, {32, 8, "p_filesz", true},
                        {40, 8, "p_memsz", false}, {48, 8, "p_align", false}};
  for (unsigned i = 0; i < phnum; i++)
    for (const auto& f : PROGRAM_FIELDS)
      fields.push_back({phoff + 56 * i + f.at, f.size, "program header " + std::to_string(i) + " " + f.name, f.everyBit});
  // Each trial: the field, and the bit flipped (0 to 63) or the value set.
  struct Trial {
    const Field* field;
    int bit;         // -1: value is set instead
    uint64_t value;
  };
  std::vector<Trial> trials;
  for (const Field& f : fields) {
    for (int bit = 0; bit < 8 * f.size; bit++)
      if (f.everyBit || bit == 0 || bit == 2 || bit == 12 || bit == 21 || bit == 8 * f.size - 1)
        trials.push_back({&f, bit, 0});
    for (uint64_t value : {uint64_t(0), ~uint64_t(0), uint64_t(file.size())}) trials.push_back({&f, -1, value});
  }

  int runs = 0, fullResult = 0, stopped = 0, refused = 0, asBase = 0, problems = 0;
  {
    const std::string install = dir / "install";
    const std::string damaged = dir / "damaged";
    auto fresh = [&] {
      harness::run_command({"/bin/rm", "-rf", install}, "/");
      harness::run_command({"/bin/cp", "-a", dir / "old", install}, "/");
    };
    fresh();
    const auto before = snapshot(install);
    for (size_t k = 0; k < trials.size(); k++) {
      const Trial& t = trials[k];
      std::string d = file;
      if (t.bit >= 0)
        d[t.field->at + t.bit / 8] = char(d[t.field->at + t.bit / 8] ^ (1 << t.bit % 8));
      else
        put_le(reinterpret_cast<uint8_t*>(d.data()) + t.field->at, t.value, t.field->size);
      if (d == file) continue;  // the field holds that value already
      const std::string what = t.field->name + (t.bit >= 0 ? " bit " + std::to_string(t.bit)
                                                           : " set to " + std::to_string(t.value));
      {
        std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
        out.write(d.data(), std::streamsize(d.size()));
      }
      chmod(damaged.c_str(), 0755);
      harness::RunResult r = harness::run_program(damaged, install);
      runs++;
      bool unchanged = snapshot(install) == before;
      std::string fault;
      if (r.status == 0 && result(install) == full) {
        fullResult++;
      } else if (r.status == 0) {
        asBase++;
        fault = "applied, but not as the intact update";
      } else if (!unchanged) {
        fault = "ended with status " + std::to_string(r.status) + " and changed the installation";
      } else if (r.status == 255) {
        stopped++;
        // That it cannot open the update file, or, where the damage reached
        // the engine's own message table, the plain line that says so.
        if (r.err.find(harness::MESSAGES[MSG_CANNOT_OPEN]) == std::string::npos &&
            r.err.find("The message table of this program is damaged.") == std::string::npos)
          fault = "ended with 255 without saying that it cannot open the update file";
      } else if (r.status == 121 || r.status > 128) {
        refused++;
      } else {
        fault = "ended with status " + std::to_string(r.status);
      }
      if (!fault.empty() && problems++ < 10) ADD_FAILURE() << what << ": " << fault;
      if (!unchanged) fresh();
    }
  }
  std::cout << runs << " damaged engine headers: " << fullResult << " applied whole, " << stopped
            << " stopped with 255, " << refused << " not started or died unchanged, " << asBase
            << " applied as a package of the base format\n";
  EXPECT_EQ(asBase, 0);
  EXPECT_EQ(problems, 0);
}

}  // namespace
