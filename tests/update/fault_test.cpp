// Failures and crashes lose nothing: every system call of a successful update
// run is made to fail in turn, and the engine is killed at random moments;
// afterwards every target holds its old or its new version, and running the
// update again completes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "builder/diff/delta.h"
#include "engine/run.h"
#include "harness.h"
#include "in_process.h"
#include "patches.h"
#include "platform/os2.h"

using harness::TempDir;

namespace {

std::string content(char seed, size_t size) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; i++) s[i] = char(seed + i * 31 % 97);
  return s;
}
std::string edited(std::string s) {
  for (size_t i = 0; i < s.size(); i += 777) s[i] = char(s[i] ^ 0x5A);
  return s + "more";
}

// A delta entry H -> H that copies from H and from K, which the update
// leaves alone: the entry and the new version.
std::pair<EntryRecord, std::string> delta_entry(const std::string& oldH, const std::string& k,
                                                std::string* newH) {
  std::vector<uint8_t> delta;
  builder::DeltaEncoder enc(&delta, {{"K", uint32_t(k.size())}});
  enc.copy(0, 20000, 10000);
  enc.copy(1, 500, 6000);
  const uint8_t differences[] = {9, 8, 7};
  enc.add(0, 100, differences, sizeof differences);
  enc.copy(0, 0, 15000);
  enc.finish();
  *newH = oldH.substr(20000, 10000) + k.substr(500, 6000);
  for (int i = 0; i < 3; i++) *newH += char(oldH[100 + i] + differences[i]);
  *newH += oldH.substr(0, 15000);
  return harness::delta_entry("H", oldH, *newH, delta);
}

// A package that touches every kind of entry, and the trees before and after.
struct Scenario {
  std::string oldA = content('a', 20000), newA = edited(oldA);
  std::string oldB = content('b', 9000), newB = edited(oldB);
  std::string oldC = content('c', 5000), newC = edited(oldC);
  std::string oldE = "old e", dataD = content('d', 12000), dataE = content('e', 7000);
  std::string oldH = content('h', 30000), dataK = content('k', 8000), newH;
  std::pair<EntryRecord, std::string> deltaH = delta_entry(oldH, dataK, &newH);
  std::vector<uint8_t> stream = harness::package_of(
      0, {
             harness::update_entry("A", "A.BAK", "A", oldA, newA),
             harness::update_entry("B", "", "B", oldB, newB),
             harness::update_entry("C", "", "C2", oldC, newC),
             harness::add_entry("D", dataD),
             harness::add_entry("E", dataE),
             deltaH,
             {entry_record_make(ENT_DELETE, "F", "", ""), ""},
             {entry_record_make(ENT_MKDIR, "", "", "G"), ""},
         });

  void lay_old(const std::string& dir) const {
    harness::write_file(dir + "/A", oldA);
    harness::write_file(dir + "/B", oldB);
    harness::write_file(dir + "/C", oldC);
    harness::write_file(dir + "/E", oldE);
    harness::write_file(dir + "/F", "delete me");
    harness::write_file(dir + "/H", oldH);
    harness::write_file(dir + "/K", dataK);
  }
  std::map<std::string, std::string> expected_new() const {
    return {{"A", newA}, {"A.BAK", oldA}, {"B", newB}, {"C", oldC},  {"C2", newC},
            {"D", dataD}, {"E", dataE},   {"G/", ""},  {"H", newH}, {"K", dataK}};
  }
  // Every target holds its old or its new version.
  void expect_old_or_new(const std::string& dir, const std::string& what) const {
    auto t = harness::tree(dir);
    auto one_of = [&](const char* name, const std::string& a, const std::string& b) {
      EXPECT_TRUE(t.count(name) && (t[name] == a || t[name] == b)) << what << ": " << name;
    };
    auto absent_or = [&](const char* name, const std::string& v) {
      EXPECT_TRUE(!t.count(name) || t[name] == v) << what << ": " << name;
    };
    one_of("A", oldA, newA);
    absent_or("A.BAK", oldA);
    one_of("B", oldB, newB);
    one_of("C", oldC, oldC);
    absent_or("C2", newC);
    absent_or("D", dataD);
    one_of("E", oldE, dataE);
    absent_or("F", "delete me");
    one_of("H", oldH, newH);
    one_of("K", dataK, dataK);
  }
};

TEST(Faults, EveryFailedCallLeavesOldOrNewAndARerunCompletes) {
  Scenario s;
  TempDir scratch;
  std::string update = scratch / "update";
  harness::make_update_ours(update, s.stream);

  // A clean run, to count the calls of each service.
  ULONG calls[SVC_COUNT];
  {
    TempDir dir;
    s.lay_old(dir.path());
    platform_reset_calls();
    ASSERT_EQ(harness::run_in_process(update, dir.path()), 0);
    for (int svc = 0; svc < SVC_COUNT; svc++) calls[svc] = platform_call_count(PlatformService(svc));
    ASSERT_EQ(harness::tree(dir.path()), s.expected_new());
    EXPECT_EQ(calls[SVC_MAP], 2u);  // the delta's two sources, each mapped once
  }
  int injected = 0;
  for (int svc = 0; svc < SVC_COUNT; svc++) {
    for (ULONG nth = 1; nth <= calls[svc]; nth++) {
      std::string what = "service " + std::to_string(svc) + " call " + std::to_string(nth);
      TempDir dir;
      s.lay_old(dir.path());
      platform_reset_calls();
      platform_fail_call(PlatformService(svc), nth);
      harness::run_in_process(update, dir.path());
      platform_reset_calls();
      s.expect_old_or_new(dir.path(), what);
      auto after = harness::tree(dir.path());
      for (const auto& [name, data] : after)
        EXPECT_NE(name.rfind("_UPDTEMP.", 0), 0u) << what << ": left " << name;
      EXPECT_EQ(harness::run_in_process(update, dir.path()), 0) << what;
      EXPECT_EQ(harness::tree(dir.path()), s.expected_new()) << what;
      injected++;
    }
  }
  EXPECT_GT(injected, 50);
}

TEST(Crash, KilledAtRandomMomentsLosesNothing) {
  // Larger files, so that a run lasts long enough to be cut at many points.
  Scenario s;
  std::vector<std::pair<EntryRecord, std::string>> entries;
  std::map<std::string, std::pair<std::string, std::string>> versions;
  for (int i = 0; i < 12; i++) {
    char name[8], added[8];
    snprintf(name, sizeof name, "U%d", i);
    snprintf(added, sizeof added, "N%d", i);
    std::string o = content(char('A' + i), 150000), n = edited(o);
    versions[name] = {o, n};
    entries.push_back(harness::update_entry(name, "", name, o, n));
    std::string a = content(char('a' + i), 100000);
    versions[added] = {"", a};
    entries.push_back(harness::add_entry(added, a));
  }
  TempDir scratch;
  std::string update = scratch / "update";
  harness::make_update(update, harness::package_of(0, entries));
  auto lay_old = [&](const std::string& dir) {
    for (const auto& [name, v] : versions)
      if (!v.first.empty()) harness::write_file(dir + "/" + name, v.first);
  };
  std::map<std::string, std::string> expected;
  for (const auto& [name, v] : versions) expected[name] = v.second;

  // How long a whole run takes here.
  auto start = std::chrono::steady_clock::now();
  {
    TempDir dir;
    lay_old(dir.path());
    ASSERT_EQ(harness::run_program(update, dir.path()).status, 0);
    ASSERT_EQ(harness::tree(dir.path()), expected);
  }
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start).count();

  std::mt19937 rng(12345);
  for (int round = 0; round < 25; round++) {
    TempDir dir;
    lay_old(dir.path());
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 2);
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      execl(update.c_str(), update.c_str(), (char*)nullptr);
      _exit(121);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (full + 1)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto t = harness::tree(dir.path());
    for (const auto& [name, v] : versions) {
      bool ok = v.first.empty() ? (!t.count(name) || t[name] == v.second)
                                : (t.count(name) && (t[name] == v.first || t[name] == v.second));
      EXPECT_TRUE(ok) << "round " << round << ": " << name;
    }
    // The temporary file has no name while it is written; a kill in the
    // moment between naming the finished file and renaming it into place
    // leaves one behind, which the journal names for the next run: after it,
    // nothing of ours is left.
    ASSERT_EQ(harness::run_program(update, dir.path()).status, 0);
    auto after = harness::tree(dir.path());
    std::string strays;
    for (const auto& [name, data] : after)
      if (!expected.count(name) || expected.at(name) != data) strays += " " + name;
    EXPECT_EQ(strays, "") << "round " << round;
  }
}

}  // namespace
