// Damaged packages change nothing they do not name and never half-apply an
// unreadable update. A real package (updates with and without backup, one to
// a new name, adds, a delete, a mkdir and an rmdir over a small installation)
// is damaged in the ways a transfer damages a file: cut at every length, its
// compressed part cut short at every length behind a header and trailer that
// agree, bits of the compressed part flipped (every fifth; all of them on
// request), every bit of its header and trailer flipped. The cuts and the
// header and trailer flips all stop the run. Each damaged file is run in this process, under an alarm, and
// afterwards:
//   - a run that did not apply (exit code other than 0 and 1) changed nothing, and
//     one that stopped on an unreadable package ended with "Unable to Open
//     Update File";
//   - a run that applied read a package that decodes to its end, changed
//     only files and directories that the damaged package names, and left
//     in every file a content of the installation or one the package writes;
//     where the damage left every record as it was, each file holds its old
//     or its new version;
//   - no temporary file and no open handle is left.
// A sample of the same damage also runs through the engine program as it
// ships, in a process of its own, against the same checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine_runner.h"
#include "harness.h"
#include "lh5/stream.h"
#include "package_walk.h"
#include "seed_tree.h"

using hardening::EngineRunner;
using hardening::PackageWalk;

namespace {

// A run that takes longer than this hangs: a whole run takes milliseconds.
constexpr unsigned RUN_ALARM_SECONDS = 20;

struct Counts {
  int stopped = 0;        // exit code -1: unable to open, nothing changed
  int refused = 0;        // exit code -2 or -3 (a flag bit flipped): nothing changed
  int appliedClean = 0;   // applied, the tree as the intact package leaves it
  int appliedFailed = 0;  // applied, some entries failed their test
  int skipped = 0;        // not run: whole, and naming a path from the root
  int total() const { return stopped + refused + appliedClean + appliedFailed + skipped; }
  std::string str() const {
    return std::to_string(total()) + " runs: " + std::to_string(stopped) + " stopped, " +
           std::to_string(refused) + " refused, " + std::to_string(appliedClean) +
           " applied whole, " + std::to_string(appliedFailed) + " applied with failed entries, " +
           std::to_string(skipped) + " not run (naming the root)";
  }
};

// Set up before any scratch directory is made.
struct OnMemoryFileSystem {
  OnMemoryFileSystem() { hardening::prefer_memory_tmpdir(); }
};

// Where a sweep runs the engine: run_update() in this process, or the
// shipped program with the damaged package appended.
enum class Engine { IN_PROCESS, SHIPPED };

// The exit code of run_update() that a status of the engine program stands
// for; NOT_A_RUN_CODE for a status the engine never ends with (a signal, say).
constexpr int NOT_A_RUN_CODE = 1000;
int run_code_of_status(int status) {
  switch (status) {
    case 0: return 0;
    case 1: return 1;
    case 255: return -1;
    case 254: return -2;
    case 253: return -3;
    default: return NOT_A_RUN_CODE;
  }
}

class Sweep : OnMemoryFileSystem {
 public:
  explicit Sweep(Engine how = Engine::IN_PROCESS)
      : engine(how),
        part(hardening::package_part(hardening::sample_package(), 5)),
        work(dir / "work"),
        update(dir / "update"),
        before(hardening::seed_tree()),
        result(hardening::sample_result()),
        contents(hardening::sample_contents()) {
    mkdir(work.c_str(), 0700);
    if (engine == Engine::SHIPPED) image = harness::read_file(harness::engine_path());
    EXPECT_TRUE(write(part));
    PackageWalk intact = hardening::package_walk(update);
    EXPECT_TRUE(intact.complete);
    records = intact.entries;
  }

  const Engine engine;
  // The sample package's part: StreamHeader, compressed bytes, trailer.
  const std::vector<uint8_t> part;
  uint32_t compressed_size() const { return uint32_t(part.size() - 12); }
  Counts counts;

  // Runs one damaged package part; returns what went wrong, or "".
  std::string run(const std::vector<uint8_t>& damaged) {
    if (!write(damaged)) return "cannot write";
    // A damaged package that reads whole and names a path from the root is
    // not run: it could name any file of the machine. One that does not read
    // whole is run, since the engine must stop on it before any change.
    PackageWalk walk = hardening::package_walk(update);
    if (walk.rooted && walk.complete) {
      counts.skipped++;
      return "";
    }
    // A run that changed nothing leaves the installation to the next.
    if (!pristine) {
      hardening::clear_dir(work);
      hardening::lay_seed_tree(work);
    }
    if (engine == Engine::SHIPPED) {
      harness::RunResult r = harness::run_program(update, work, std::string(hardening::PASSWORD) + "\n");
      const int code = run_code_of_status(r.status);
      if (code == NOT_A_RUN_CODE) return "the engine ended with status " + std::to_string(r.status);
      return check(code, r.err, walk);
    }
    int fdBefore = hardening::lowest_free_fd();
    std::string console;
    alarm(RUN_ALARM_SECONDS);
    int code = runner.run(update, work, &console);
    alarm(0);
    if (hardening::lowest_free_fd() != fdBefore) return "a handle was left open";
    return check(code, console, walk);
  }

 private:
  std::string image;  // the shipped engine, in front of the package part
  harness::TempDir dir;
  std::string work, update;
  EngineRunner runner;
  std::map<std::string, std::string> before, result;
  std::vector<std::string> contents;
  std::vector<EntryRecord> records;
  bool pristine = false;  // the installation is the seed tree, as the last check saw

  bool write(const std::vector<uint8_t>& damaged) {
    if (engine == Engine::IN_PROCESS) return hardening::write_update(update, damaged.data(), damaged.size());
    harness::write_file(update, image + std::string(damaged.begin(), damaged.end()));
    return chmod(update.c_str(), 0700) == 0;
  }

  bool same_records(const PackageWalk& walk) const {
    if (walk.entries.size() != records.size()) return false;
    for (size_t i = 0; i < records.size(); i++) {
      const EntryRecord &a = walk.entries[i], &b = records[i];
      if (a.type != b.type || std::strcmp(a.oldName, b.oldName) != 0 ||
          std::strcmp(a.backupName, b.backupName) != 0 || std::strcmp(a.newName, b.newName) != 0)
        return false;
    }
    return walk.header.flags == 0;
  }

  std::string check(int code, const std::string& console, const PackageWalk& walk) {
    auto after = harness::tree(work);
    pristine = after == before;
    std::string problem = hardening::check_run(code, console, before, after, walk);
    if (!problem.empty()) return problem;
    if (code != 0 && code != 1) {
      (code == -1 ? counts.stopped : counts.refused)++;
      return "";
    }
    for (const auto& [p, content] : after)
      if (p.back() != '/' && std::find(contents.begin(), contents.end(), content) == contents.end())
        return p + " holds a content that is neither old nor new";
    if (same_records(walk)) {
      for (const auto& [p, content] : result) {
        auto a = after.find(p), b = before.find(p);
        bool old = b != before.end() ? a != after.end() && a->second == b->second : a == after.end();
        bool now = a != after.end() && a->second == content;
        if (!old && !now) return p + " holds neither its old nor its new version";
      }
    }
    (after == result ? counts.appliedClean : counts.appliedFailed)++;
    return "";
  }
};

// Damage of one kind, case by case; the first few problems are reported.
template <class Make>
void sweep(Sweep& s, uint64_t cases, Make make, const char* what) {
  int problems = 0;
  for (uint64_t i = 0; i < cases && problems < 10; i++) {
    std::string problem = s.run(make(i));
    if (!problem.empty()) {
      ADD_FAILURE() << what << " " << i << ": " << problem;
      problems++;
    }
  }
  std::cout << what << ": " << s.counts.str() << "\n";
}

TEST(Damage, IntactPackageAppliesWhole) {
  Sweep s;
  EXPECT_EQ(s.run(s.part), "");
  EXPECT_EQ(s.counts.appliedClean, 1);
}

TEST(Damage, FileCutAtEveryLength) {
  // From the end of the engine's image to one byte short of the whole file:
  // the trailer is gone, and no run gets past locating the package.
  Sweep s;
  sweep(s, s.part.size(), [&](uint64_t length) {
    return std::vector<uint8_t>(s.part.begin(), s.part.begin() + long(length));
  }, "cut file");
  EXPECT_EQ(s.counts.stopped, int(s.part.size()));
}

TEST(Damage, CompressedPartCutBehindAgreeingHeaderAndTrailer) {
  Sweep s;
  uint32_t t = s.compressed_size();
  sweep(s, t, [&](uint64_t cut) {
    std::vector<uint8_t> d(s.part.begin(), s.part.begin() + 8 + long(cut));
    put_le32(d.data(), uint32_t(cut));
    d.resize(d.size() + 4);
    put_le32(d.data() + d.size() - 4, uint32_t(cut));
    return d;
  }, "compressed part cut");
  EXPECT_EQ(s.counts.stopped, int(t));
}

// Every fifth bit, which covers every bit position of the bytes alike; with
// PARVANE_FULL_SWEEP set in the environment, every bit (about five times as
// long).
TEST(Damage, BitsOfTheCompressedPartFlipped) {
  Sweep s;
  uint64_t bits = uint64_t(s.compressed_size()) * 8;
  uint64_t stride = getenv("PARVANE_FULL_SWEEP") ? 1 : 5;
  sweep(s, (bits + stride - 1) / stride, [&](uint64_t i) {
    uint64_t bit = i * stride;
    std::vector<uint8_t> d = s.part;
    d[8 + bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    return d;
  }, "bit flip");
  EXPECT_EQ(s.counts.total(), int((bits + stride - 1) / stride));
}

// Every bit of T and N in the StreamHeader and of the trailer. A larger N
// would make the stream decode the zero bits that the format supplies behind
// the compressed bytes; the run stops on the first of them it takes.
TEST(Damage, EveryBitOfHeaderAndTrailerFlipped) {
  Sweep s;
  sweep(s, 96, [&](uint64_t bit) {
    std::vector<uint8_t> d = s.part;
    size_t byte = bit / 8 < 8 ? bit / 8 : d.size() - 4 + (bit / 8 - 8);
    d[byte] ^= uint8_t(1 << (bit % 8));
    return d;
  }, "header or trailer bit flip");
  EXPECT_EQ(s.counts.stopped, 96);
}

// The engine program as it ships, on a sample of the damage above: every
// 37th bit of the compressed part flipped, the file cut every 17 bytes, and
// every bit of the header and trailer.
TEST(Damage, ShippedEngineOnASample) {
  Sweep s(Engine::SHIPPED);
  EXPECT_EQ(s.run(s.part), "");
  EXPECT_EQ(s.counts.appliedClean, 1);
  uint64_t bits = uint64_t(s.compressed_size()) * 8;
  sweep(s, (bits + 36) / 37, [&](uint64_t i) {
    std::vector<uint8_t> d = s.part;
    d[8 + i * 37 / 8] ^= uint8_t(0x80 >> (i * 37 % 8));
    return d;
  }, "shipped engine, bit flip");
  // Every cut and every header or trailer flip stops the run, as above.
  const int stoppedBefore = s.counts.stopped;
  const uint64_t cuts = (s.part.size() + 16) / 17;
  sweep(s, cuts, [&](uint64_t i) {
    return std::vector<uint8_t>(s.part.begin(), s.part.begin() + long(i * 17));
  }, "shipped engine, cut file");
  sweep(s, 96, [&](uint64_t bit) {
    std::vector<uint8_t> d = s.part;
    size_t byte = bit / 8 < 8 ? bit / 8 : d.size() - 4 + (bit / 8 - 8);
    d[byte] ^= uint8_t(1 << (bit % 8));
    return d;
  }, "shipped engine, header or trailer bit flip");
  EXPECT_EQ(s.counts.stopped - stoppedBefore, int(cuts) + 96);
}

// The stream tells a stream that needs the zero bits behind its compressed
// bytes from one that ends within them.
TEST(Damage, StreamTellsWhenItTookBitsBehindItsBytes) {
  std::vector<uint8_t> stream = hardening::sample_package();
  std::vector<uint8_t> part = hardening::package_part(stream, 5);
  uint32_t t = uint32_t(part.size() - 12);
  std::vector<uint8_t> out(stream.size());
  for (uint32_t cut : {0u, 1u, 2u, t / 2, t}) {
    std::vector<uint8_t> block(part.begin(), part.begin() + 8 + long(t));
    put_le32(block.data(), t - cut);
    block.resize(8 + t - cut);
    harness::TempDir dir;
    std::string path = dir / "stream";
    harness::write_file(path, std::string(block.begin(), block.end()));
    int fd = open(path.c_str(), O_RDONLY);
    stream_open_file(HFILE(fd));
    stream_read(out.data(), uint32_t(out.size()));
    close(fd);
    EXPECT_EQ(stream_overran(), cut != 0) << "cut " << cut;
    if (cut == 0) {
      EXPECT_EQ(out, stream);
    }
  }
}

}  // namespace
