// Module name, resources and the process status.
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"

// The program's resource table, as the engine links its message resource.
namespace {
// The arrays have unequal lengths and different bytes, so a lookup that picks the wrong row shows
// up in both the size and the data.
const unsigned char kMessages[] = {1, 2, 3, 4, 5};
const unsigned char kOther[] = {9};
}  // namespace
// The two numbers form the key in this order, followed by the data and its length. The lengths and
// the count below are written by hand and must change with the arrays.
const ResourceEntry platform_resources[] = {{256, 256, kMessages, 5}, {256, 257, kOther, 1}};
const ULONG platform_resource_count = 2;

namespace {

TEST(Process, ModuleNameIsTheRunningExecutableOrTheOverride) {
  char expected[PATH_MAX];
  // readlink writes no terminating NUL, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
  ASSERT_GT(n, 0);
  expected[n] = '\0';
  char name[CCHMAXPATH];
  ASSERT_EQ(DosQueryModuleName(0, sizeof name - 1, name), NO_ERROR);
  EXPECT_STREQ(name, expected);
  platform_set_module_path("/some/update.bin");
  ASSERT_EQ(DosQueryModuleName(0, sizeof name - 1, name), NO_ERROR);
  EXPECT_STREQ(name, "/some/update.bin");
  EXPECT_EQ(DosQueryModuleName(0, 16, name), ERROR_FILENAME_EXCED_RANGE);  // 16 chars + NUL
  EXPECT_EQ(DosQueryModuleName(0, 17, name), NO_ERROR);
  // A null path drops the override. It is process-wide state, so leaving it set would reach later
  // tests.
  platform_set_module_path(nullptr);
  ASSERT_EQ(DosQueryModuleName(0, sizeof name - 1, name), NO_ERROR);
  EXPECT_STREQ(name, expected);
}

TEST(Process, Resources) {
  void* p = nullptr;
  ULONG size = 0;
  ASSERT_EQ(DosQueryResourceSize(0, 256, 256, &size), NO_ERROR);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(DosGetResource(0, 256, 256, &p), NO_ERROR);
  EXPECT_EQ(static_cast<const unsigned char*>(p)[4], 5);
  EXPECT_EQ(DosFreeResource(p), NO_ERROR);
  ASSERT_EQ(DosGetResource(0, 256, 257, &p), NO_ERROR);
  EXPECT_EQ(static_cast<const unsigned char*>(p)[0], 9);
  // Both numbers occur in the table, but not in this order.
  EXPECT_EQ(DosGetResource(0, 257, 256, &p), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(DosQueryResourceSize(0, 256, 1, &size), ERROR_RESOURCE_NOT_FOUND);
}

TEST(ProcessDeathTest, ExitStatusIsTheLowByte) {
  // As a ULONG, -2 ends in the byte 0xFE, which is 254.
  const struct {
    ULONG result;
    int status;
  } cases[] = {{0, 0}, {static_cast<ULONG>(-2), 254}, {static_cast<ULONG>(-3), 253}, {static_cast<ULONG>(-1), 255}};
  for (const auto& c : cases) {
    // The statement runs in a child process, so the loop survives DosExit.
    EXPECT_EXIT(DosExit(EXIT_PROCESS, c.result), ::testing::ExitedWithCode(c.status), "");
  }
}

}  // namespace
