// Tests that check our bytes with the LHA tools of others skip where a tool is
// missing, and corpus tests where the shared corpus is. ctest shows a skipped test as "***Skipped" and nothing more, so each
// skip also leaves its reason in a file of the build's skip folder; ctest
// prints those files after the run (tests/report_skips.sh).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace oracles {

// True when `program` is found on PATH. Each oracle is called by its own
// program name: `lha` is an alternative that jlha-utils and lhasa both claim.
inline bool have_program(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Writes "TEST: REASON" into the skip folder, one file per test.
inline void note_skip(const std::string& reason) {
  const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(t->test_suite_name()) + "." + t->name();
  std::string dir = PARVANE_SKIP_DIR;
  mkdir(dir.c_str(), 0777);  // one level: the build folder is there
  if (FILE* f = std::fopen((dir + "/" + name + ".txt").c_str(), "w")) {
    std::fprintf(f, "%s: %s\n", name.c_str(), reason.c_str());
    std::fclose(f);
  }
}

// The reason a test gives when `program` of Debian's `package` is missing.
inline std::string missing(const char* program, const char* package) {
  return std::string(program) + " is not installed; install it with: apt-get install " + package +
         " (or tools/setup.sh test)";
}

}  // namespace oracles

// Skips the test, saying why, when the oracle `program` is not on PATH.
#define SKIP_WITHOUT_ORACLE(program, package)                          \
  do {                                                                 \
    if (!oracles::have_program(program)) {                             \
      oracles::note_skip(oracles::missing(program, package));          \
      GTEST_SKIP() << oracles::missing(program, package);              \
    }                                                                  \
  } while (0)
