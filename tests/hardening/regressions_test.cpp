// Every input that a fuzz target once failed on, kept under
// tests/fuzz/regressions/ and named TARGET--WHAT-IT-CAUGHT, runs through the
// same entry point again; so do the seed packages, through both package
// forms. And the package target's own parts: its literal coding, and its
// guard, which skips packages that name a path from the root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "fuzz_targets.h"
#include "harness.h"
#include "lh5/stream.h"
#include "package/writer.h"
#include "patches.h"
#include "seed_tree.h"

using hardening::PackageInput;

namespace {

// Seconds one input may take. The default action of SIGALRM ends the process, so an input that
// hangs stops the whole test program instead of blocking it forever.
constexpr unsigned INPUT_ALARM_SECONDS = 60;

// Returns an empty string when the input holds, otherwise the text of the problem, which the
// caller's comparison with "" prints. An unknown target also returns a text, so a misspelled file
// name fails instead of passing unrun.
std::string run_input(const std::string& target, const std::vector<uint8_t>& in) {
  alarm(INPUT_ALARM_SECONDS);
  std::string problem;
  if (target == "fuzz_stream")
    problem = hardening::fuzz_stream_one(in.data(), in.size());
  else if (target == "fuzz_round_trip")
    problem = hardening::fuzz_round_trip_one(in.data(), in.size());
  else if (target == "fuzz_package")
    problem = hardening::fuzz_package_one(in.data(), in.size(), PackageInput::CONTAINER);
  else if (target == "fuzz_package_stream")
    problem = hardening::fuzz_package_one(in.data(), in.size(), PackageInput::STREAM);
  else if (target == "fuzz_package_extended")
    problem = hardening::fuzz_package_one(in.data(), in.size(), PackageInput::EXTENDED);
  else if (target == "fuzz_inspect")
    problem = hardening::fuzz_inspect_one(in.data(), in.size());
  else if (target == "fuzz_journal")
    problem = hardening::fuzz_journal_one(in.data(), in.size());
  else if (target == "fuzz_engine_mark")
    problem = hardening::fuzz_engine_mark_one(in.data(), in.size());
  else
    problem = "no fuzz target " + target;
  // Cancels the pending alarm. Left set, it would go off in whatever test runs up to a minute
  // later.
  alarm(0);
  return problem;
}

// The directory is the list of cases: a file added there runs without a change here, and its name
// alone picks the entry point.
TEST(FuzzRegressions, EveryFindingStaysFixed) {
  std::vector<std::string> names;
  if (DIR* d = opendir(PARVANE_REGRESSIONS_DIR)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  // readdir gives names in no fixed order; sorting makes each run take the inputs in the same
  // order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The first "--" ends the target: "fuzz_stream--x" gives dash 11 and the target "fuzz_stream".
    // Any later "--" belongs to the description.
    size_t dash = name.find("--");
    ASSERT_NE(dash, std::string::npos) << name << " is not named TARGET--WHAT";
    std::string content = harness::read_file(std::string(PARVANE_REGRESSIONS_DIR) + "/" + name);
    EXPECT_EQ(run_input(name.substr(0, dash), harness::bytes(content)), "") << name;
  }
}

TEST(FuzzRegressions, SeedPackagesHoldEveryProperty) {
  for (const auto& seed : hardening::seed_packages()) {
    // CONTAINER takes the coded package part, while STREAM and EXTENDED below take the same seed's
    // stream uncoded.
    std::vector<uint8_t> part = hardening::package_part(seed.stream, 5);
    // Starts as true, so the check below passes only if the call itself reports that the package
    // was run.
    bool skipped = true;
    EXPECT_EQ(hardening::fuzz_package_one(part.data(), part.size(), PackageInput::CONTAINER, &skipped), "")
        << seed.name;
    EXPECT_FALSE(skipped) << seed.name;
    EXPECT_EQ(hardening::fuzz_package_one(seed.stream.data(), seed.stream.size(), PackageInput::STREAM), "")
        << seed.name;
    EXPECT_EQ(hardening::fuzz_package_one(seed.stream.data(), seed.stream.size(), PackageInput::EXTENDED), "")
        << seed.name;
  }
}

// The file targets hold on inputs like their seeds: whole update files of
// both forms, the shipped engine, journals whose records name seed files
// (which must be left alone: they are no temporary files of ours).
TEST(FuzzRegressions, FileTargetsHoldOnTheirSeeds) {
  harness::TempDir dir;
  for (const auto& seed : hardening::seed_packages()) {
    std::vector<uint8_t> part = hardening::package_part(seed.stream, 5);
    for (bool digestBlock : {false, true}) {
      ASSERT_TRUE(hardening::write_update(dir / "u", part.data(), part.size(), digestBlock));
      std::string file = harness::read_file(dir / "u");
      EXPECT_EQ(hardening::fuzz_inspect_one(reinterpret_cast<const uint8_t*>(file.data()), file.size()), "")
          << seed.name;
    }
  }
  std::string engine = harness::read_file(harness::engine_path());
  EXPECT_EQ(hardening::fuzz_engine_mark_one(reinterpret_cast<const uint8_t*>(engine.data()), engine.size()), "");
  EXPECT_EQ(hardening::fuzz_engine_mark_one(hardening::IMAGE, hardening::IMAGE_SIZE), "");
  // Eight bytes of signature, then seven records of 276 bytes, 1940 bytes in all.
  std::vector<uint8_t> journal = {'P', 'V', 'J', 'R', 'N', 'L', '0', '1'};
  for (uint8_t file = 1; file < 8; file++) {
    std::vector<uint8_t> r(276);
    // Odd records are marked 'T' and even ones 'B'. Records 1 to 3 name APP.EXE and 4 to 7
    // _UPDTEMP.AAA, so each name occurs under both marks. The name starts at byte 20, and the
    // bytes not set here stay zero.
    r[0] = file % 2 ? 'T' : 'B';
    r[1] = file;
    const std::string name = file < 4 ? "APP.EXE" : "_UPDTEMP.AAA";
    std::copy(name.begin(), name.end(), r.begin() + 20);
    journal.insert(journal.end(), r.begin(), r.end());
  }
  EXPECT_EQ(hardening::fuzz_journal_one(journal.data(), journal.size()), "");
}

// The plain literal coding of the package stream target decodes to the
// stream, across several blocks.
TEST(FuzzRegressions, LiteralCodingDecodesToTheStream) {
  std::vector<uint8_t> stream(200000);
  // i * 7 alone repeats every 256 bytes; i / 300 shifts the pattern as it goes on. Byte 0 is 0 and
  // byte 65536 is 218, so data taken from the wrong block shows up in the comparison.
  for (size_t i = 0; i < stream.size(); i++) stream[i] = uint8_t(i * 7 + i / 300);
  // Empty, a single byte, the largest count that 16 bits hold, one more than that, and a length
  // well beyond it.
  for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), stream.size()}) {
    std::vector<uint8_t> s(stream.begin(), stream.begin() + long(size));
    std::vector<uint8_t> part = hardening::package_part_literal(s);
    harness::TempDir dir;
    ASSERT_TRUE(hardening::write_update(dir / "u", part.data(), part.size()));
    int fd = open((dir / "u").c_str(), O_RDONLY);
    // The package part follows the image, so the descriptor must stand there before the stream is
    // opened on it.
    ASSERT_GE(lseek(fd, long(hardening::IMAGE_SIZE), SEEK_SET), 0);
    stream_open_file(HFILE(fd));
    std::vector<uint8_t> out(size);
    // With size 0 nothing is read, but the failure flag and the stream's size are still checked.
    if (size) stream_read(out.data(), uint32_t(size));
    EXPECT_FALSE(stream_failed()) << size;
    EXPECT_EQ(stream_size(), size);
    EXPECT_EQ(out, s) << size;
    close(fd);
  }
}

// The second name starts with a backslash, which makes it a path from the root. A skipped package
// also returns "", so only the flag tells a skip from a run that held; it starts as false so that
// the guard has to set it.
TEST(FuzzRegressions, PackageNamingAPathFromTheRootIsNotRun) {
  std::string data = "new";
  auto entry = harness::update_entry("APP.EXE", "\\TMP\\APP.BAK", "APP.EXE", "old", data);
  std::vector<uint8_t> stream = harness::package_of(0, {entry});
  bool skipped = false;
  EXPECT_EQ(hardening::fuzz_package_one(stream.data(), stream.size(), PackageInput::STREAM, &skipped), "");
  EXPECT_TRUE(skipped);
}

}  // namespace
