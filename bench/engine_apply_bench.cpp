// Times the engine on large files, against plain copies of the same bytes on
// the same machine in the same run, and reports its peak memory.
//
//   engine_apply_bench [MB] [--no-big] [--against ENGINE]    (default 500)
//
// 1. An update of an MB-sized file whose patch copies almost all of it (a
//    thousand small edits), against `cp` of the file and `cp` + fsync.
// 2. A package of 1 GiB of entry data of a type the engine skips: the run
//    decodes it twice (check pass and apply pass) and its peak resident size
//    stays what a tiny package needs.
// With --against, every run of the built engine is followed by the same
// update carried by ENGINE (another build of the engine), and the medians
// of both are compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder/writer/update_file.h"
#include "harness.h"
#include "package/patch.h"
#include "package/writer.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The processor seconds (user and system) of the last command that timed()
// ran: steadier than wall time on a shared machine, and blind to waits for
// the disk.
double lastCpuSeconds = 0;

// Runs a command line; returns wall seconds.
double timed(const std::vector<std::string>& argv, const std::string& dir) {
  // posix_spawn rather than fork: a forked child would count the parent's
  // pages in its peak resident size until it runs the program.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    return 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  lastCpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "%s exited with status %d\n", argv[0].c_str(), WEXITSTATUS(status));
  return seconds_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void drop_file(const std::string& path) { unlink(path.c_str()); }

// The update at path carried by another engine: the package part of an
// update file does not depend on the engine before it, so it is copied over
// as it stands.
void swap_engine(const std::string& path, const std::string& engine, const std::string& out) {
  const std::string builtEngine = harness::read_file(harness::engine_path());
  const std::string update = harness::read_file(path);
  harness::write_file(out, harness::read_file(engine) + update.substr(builtEngine.size()));
  chmod(out.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 500;
  bool withBigPackage = true;
  std::string against;  // another engine to time beside the built one
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--no-big") {
      withBigPackage = false;
    } else if (a == "--against" && i + 1 < argc) {
      against = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      mb = size_t(std::atol(a.c_str()));
    } else {
      std::fprintf(stderr, "usage: engine_apply_bench [MB] [--no-big] [--against ENGINE]\n");
      return 2;
    }
  }
  size_t size = mb << 20;
  harness::TempDir dir;
  uint32_t x = 12345;
  if (withBigPackage) {
    // First, while this process is still small: 1 GiB of skipped entry data,
    // written through the streaming writer. (A child inherits the peak
    // resident size of the process that spawned it, so the big buffers of the
    // second measurement must not exist yet.)
    std::string big = dir / "big-update";
    UpdateFileWriter out;
    std::string error;
    if (!out.open(harness::engine_path(), big, 1, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const uint32_t dataSize = 1u << 30;
    uint8_t header[PACKAGE_HEADER_SIZE], record[ENTRY_RECORD_SIZE];
    package_header_format(package_header_make(1, PKG_VERIFY_FIRST, "", nullptr), header);
    EntryRecord skipped = entry_record_make(9, "", "", "");
    skipped.entryEnd = PACKAGE_HEADER_SIZE + ENTRY_RECORD_SIZE + dataSize;
    entry_record_format(skipped, record);
    out.write(header, sizeof header);
    out.write(record, sizeof record);
    std::vector<uint8_t> chunk(1 << 20);
    for (uint32_t done = 0; done < dataSize; done += uint32_t(chunk.size())) {
      for (size_t i = 0; i < chunk.size(); i++) {
        x = x * 1103515245u + 12345u;
        chunk[i] = uint8_t((x >> 28) + 'a');  // compressible, but not trivially
      }
      out.write(chunk.data(), chunk.size());
    }
    if (!out.finish(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::string small = dir / "small-update";
    PackageStream empty;
    empty.header(package_header_make(0, 0, "", nullptr));
    harness::make_update(small, empty.bytes);
    // The peak resident size is read by /usr/bin/time: a child spawned from this
    // large process would count this process's pages in its own peak.
    auto peak_kib = [&](const std::string& program) {
      std::string peakFile = dir / "peak";
      timed({"/usr/bin/time", "-f", "%M", "-o", peakFile, program}, dir.path());
      return std::atol(harness::read_file(peakFile).c_str());
    };
    if (against.empty()) {
      double bigTime = timed({big}, dir.path());
      std::printf(
          "Package of 1 GiB of entry data: %.2f s, peak resident %ld KiB; empty package: %ld KiB\n",
          bigTime, peak_kib(big), peak_kib(small));
    } else {
      std::string otherBig = dir / "big-update-against", otherSmall = dir / "small-update-against";
      swap_engine(big, against, otherBig);
      swap_engine(small, against, otherSmall);
      std::vector<double> built, other, builtCpu, otherCpu;
      for (int round = 0; round < 3; round++) {
        built.push_back(timed({big}, dir.path()));
        builtCpu.push_back(lastCpuSeconds);
        other.push_back(timed({otherBig}, dir.path()));
        otherCpu.push_back(lastCpuSeconds);
      }
      std::printf("Package of 1 GiB of entry data, decoded twice (median of 3, wall and processor):\n");
      std::printf("  built engine %.2f s, %.2f s, peak resident %ld KiB; empty package: %ld KiB\n",
                  median(built), median(builtCpu), peak_kib(big), peak_kib(small));
      std::printf("  %s %.2f s, %.2f s, peak resident %ld KiB; empty package: %ld KiB\n",
                  against.c_str(), median(other), median(otherCpu), peak_kib(otherBig),
                  peak_kib(otherSmall));
      std::printf("  built / other: wall %.3f, processor %.3f\n", median(built) / median(other),
                  median(builtCpu) / median(otherCpu));
    }
  }

  std::string oldData(size, 0);
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    oldData[i] = char(x >> 24);
  }
  // A thousand 16-byte edits, evenly spread: the patch copies the rest.
  std::string newData = oldData;
  std::vector<uint8_t> patch;
  PatchWriter w(&patch);
  size_t step = size / 1000, pos = 0;
  for (size_t e = 1; e < 1000; e++) {
    size_t at = e * step;
    for (size_t k = 0; k < 16; k++) newData[at + k] = char(newData[at + k] ^ 0x55);
    w.copy(at - pos);
    w.replace(reinterpret_cast<const uint8_t*>(newData.data()) + at, 16);
    pos = at + 16;
  }
  w.copy(size - pos);
  w.finish();
  EntryRecord e = entry_record_make(ENT_UPDATE, "BIG.DAT", "", "BIG.DAT");
  e.oldChecksum = harness::checksum(oldData);
  e.newChecksum = harness::checksum(newData);
  e.oldSize = e.newSize = uint32_t(size);
  PackageStream s;
  s.header(package_header_make(1, 0, "", nullptr));
  s.entry(e, patch);
  std::string update = dir / "update", otherUpdate = dir / "update-against";
  harness::make_update(update, s.bytes);
  if (!against.empty()) swap_engine(update, against, otherUpdate);
  harness::write_file(dir / "source", oldData);

  std::printf("Update of a %zu MB file, patch of %zu bytes copying all but 16 KB\n", mb,
              patch.size());
  std::vector<double> engine, other, engineCpu, otherCpu, cp, cpsync;
  for (int round = 0; round < 3; round++) {
    harness::write_file(dir / "BIG.DAT", oldData);
    sync();
    engine.push_back(timed({update}, dir.path()));
    engineCpu.push_back(lastCpuSeconds);
    if (harness::read_file(dir / "BIG.DAT") != newData) std::printf("  WRONG RESULT\n");
    if (!against.empty()) {
      harness::write_file(dir / "BIG.DAT", oldData);
      sync();
      other.push_back(timed({otherUpdate}, dir.path()));
      otherCpu.push_back(lastCpuSeconds);
      if (harness::read_file(dir / "BIG.DAT") != newData) std::printf("  WRONG RESULT (other)\n");
    }
    drop_file(dir / "copy");
    sync();
    cp.push_back(timed({"cp", "source", "copy"}, dir.path()));
    drop_file(dir / "copy");
    sync();
    cpsync.push_back(timed({"sh", "-c", "cp source copy && sync copy"}, dir.path()));
  }
  std::printf(
      "  engine %.3f s   cp %.3f s   cp+fsync %.3f s   engine/cp %.2f   engine/(cp+fsync) %.2f\n",
      median(engine), median(cp), median(cpsync), median(engine) / median(cp),
      median(engine) / median(cpsync));
  if (!against.empty()) {
    std::printf("  processor: engine %.3f s, %s %.3f s\n", median(engineCpu), against.c_str(),
                median(otherCpu));
    std::printf("  %s %.3f s   built / other: wall %.3f, processor %.3f\n", against.c_str(),
                median(other), median(engine) / median(other), median(engineCpu) / median(otherCpu));
  }

  return 0;
}
