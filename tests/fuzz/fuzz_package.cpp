// Fuzz target: the package reader and the whole run sequence on mutated
// packages, run in this process inside a scratch directory that holds the
// seed installation. Built twice: over the package part of the file as it
// stands (StreamHeader, compressed bytes, trailer), and over the decompressed
// package stream, coded here as plain literals, which lets the fuzzer change
// records and patch commands without breaking the compression first. See
// fuzz_targets.h for the properties.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/run.h"
#include "engine_runner.h"
#include "fuzz_targets.h"
#include "harness.h"
#include "lh5/stream.h"
#include "package/container.h"
#include "package_walk.h"
#include "seed_tree.h"

namespace hardening {

namespace {

// A package stream longer than this is not run: a few bytes of one-symbol
// blocks decode to gigabytes, and the runs would be too slow to fuzz.
constexpr uint32_t MAX_STREAM_SIZE = 16u << 20;

// The scratch directories of this process: jail/outer/inner/work is the
// installation and jail/update the self-applying file. A run that got out of
// work by one or two levels would leave a trace in inner or outer.
struct Scratch {
  harness::TempDir dir;
  std::string jail, outer, inner, work, update;
  EngineRunner runner;
  Scratch() {
    jail = dir.path();
    outer = jail + "/outer";
    inner = outer + "/inner";
    work = inner + "/work";
    update = jail + "/update";
    mkdir(outer.c_str(), 0700);
    mkdir(inner.c_str(), 0700);
    mkdir(work.c_str(), 0700);
  }
};
Scratch& scratch() {
  prefer_memory_tmpdir();
  static Scratch s;
  return s;
}

// The N that the engine will decode: that of the package it locates in the
// file at path, or 0 when it locates none.
uint32_t stream_size_of(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  auto readAt = [fd](uint64_t offset, uint8_t* buffer, uint32_t count) {
    return pread(fd, buffer, count, off_t(offset)) == ssize_t(count);
  };
  PackageLocation where;
  PackageFault fault = package_locate(uint64_t(st.st_size), readAt, &where);
  close(fd);
  return fault == PACKAGE_FOUND ? where.header.decompressedSize : 0;
}

}  // namespace

std::string fuzz_package_one(const uint8_t* data, size_t size, PackageInput form, bool* skipped) {
  if (skipped) *skipped = true;
  std::vector<uint8_t> part;
  if (form != PackageInput::CONTAINER) {
    if (size > MAX_STREAM_SIZE) return "";
    part = package_part_literal(std::vector<uint8_t>(data, data + size));
  } else {
    part.assign(data, data + size);
  }
  Scratch& s = scratch();
  if (!write_update(s.update, part.data(), part.size(), form == PackageInput::EXTENDED))
    return "cannot write the update";
  if (stream_size_of(s.update) > MAX_STREAM_SIZE) return "";
  // A package that does not read to its end is never applied (the engine
  // reads it whole first, and a run that applies one is a finding), so only
  // a whole one is kept from naming the root.
  PackageWalk walk = package_walk(s.update);
  if (walk.rooted && walk.complete) return "";
  if (skipped) *skipped = false;

  clear_dir(s.work);
  lay_seed_tree(s.work);
  int fdBefore = lowest_free_fd();
  std::string console;
  int code = s.runner.run(s.update, s.work, &console);
  if (lowest_free_fd() != fdBefore) return "the run left a handle open";
  if (dir_listing(s.jail) != std::set<std::string>{"outer", "update"} ||
      dir_listing(s.outer) != std::set<std::string>{"inner"} ||
      dir_listing(s.inner) != std::set<std::string>{"work"})
    return "a file appeared outside the installation";
  std::string problem = check_run(code, console, seed_tree(), harness::tree(s.work), walk);
  // A finding on a run that stopped says where the engine stopped, and why.
  if (!problem.empty() && code == RUN_UNREADABLE) {
    char reason[256];
    run_fault_describe(reason, sizeof reason);
    problem += std::string(" (the engine stopped: ") + reason + ")";
  }
  return problem;
}

}  // namespace hardening

#ifdef PARVANE_FUZZ_TARGET
#include <cstdio>

#ifndef PARVANE_FUZZ_FORM
#error "PARVANE_FUZZ_FORM names the input form: CONTAINER or STREAM"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool skipped = false;
  std::string problem =
      hardening::fuzz_package_one(data, size, hardening::PackageInput::PARVANE_FUZZ_FORM, &skipped);
  if (!problem.empty()) {
    fprintf(stderr, "%s: %s\n", PARVANE_FUZZ_NAME, problem.c_str());
    abort();
  }
  return skipped ? -1 : 0;
}
#endif
