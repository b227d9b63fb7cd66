// Every input that a fuzz target once failed on, kept under
// tests/fuzz/regressions/ and named TARGET--WHAT-IT-CAUGHT, runs through the
// same entry point again; so do the seed packages, through both package
// forms. And the package target's guard: it runs good packages and skips
// those that name a path from the root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "fuzz_targets.h"
#include "harness.h"
#include "package/writer.h"
#include "patches.h"
#include "seed_tree.h"

using hardening::PackageInput;

namespace {

constexpr unsigned INPUT_ALARM_SECONDS = 60;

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
  else
    problem = "no fuzz target " + target;
  alarm(0);
  return problem;
}

TEST(FuzzRegressions, EveryFindingStaysFixed) {
  std::vector<std::string> names;
  if (DIR* d = opendir(PARVANE_REGRESSIONS_DIR)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    size_t dash = name.find("--");
    ASSERT_NE(dash, std::string::npos) << name << " is not named TARGET--WHAT";
    std::string content = harness::read_file(std::string(PARVANE_REGRESSIONS_DIR) + "/" + name);
    EXPECT_EQ(run_input(name.substr(0, dash), harness::bytes(content)), "") << name;
  }
}

TEST(FuzzRegressions, SeedPackagesHoldEveryProperty) {
  for (const auto& seed : hardening::seed_packages()) {
    std::vector<uint8_t> part = hardening::package_part(seed.stream, 5);
    bool skipped = true;
    EXPECT_EQ(hardening::fuzz_package_one(part.data(), part.size(), PackageInput::CONTAINER, &skipped), "")
        << seed.name;
    EXPECT_FALSE(skipped) << seed.name;
    EXPECT_EQ(hardening::fuzz_package_one(seed.stream.data(), seed.stream.size(), PackageInput::STREAM), "")
        << seed.name;
  }
}

TEST(FuzzRegressions, PackageNamingAPathFromTheRootIsNotRun) {
  std::string data = "new";
  auto entry = harness::update_entry("APP.EXE", "\\TMP\\APP.BAK", "APP.EXE", "old", data);
  std::vector<uint8_t> stream = harness::package_of(0, {entry});
  bool skipped = false;
  EXPECT_EQ(hardening::fuzz_package_one(stream.data(), stream.size(), PackageInput::STREAM, &skipped), "");
  EXPECT_TRUE(skipped);
}

}  // namespace
