// FileChecksum: the examples and the block fold.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "harness.h"
#include "package/checksum.h"

namespace {

TEST(Checksum, Examples) {
  struct Case {
    std::string data;
    uint16_t expected;
  } cases[] = {
      {"", 0}, {"\xFF", 255}, {"abc", 0x7466}, {"\xFF\xFF\xFF\xFF", 0x4F9C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checksum_block(0, reinterpret_cast<const uint8_t*>(c.data.data()),
                             uint32_t(c.data.size())),
              c.expected);
    EXPECT_EQ(harness::checksum(c.data), c.expected);
  }
}

TEST(Checksum, BlockFoldEqualsByteFoldAtEveryLengthAndStart) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = uint8_t(rng());
  // Lengths 0 and 1, values around 64, 128 and 4096, and the whole buffer. At length 0 the loop
  // below does not run, so checksum_block must hand back start unchanged.
  for (uint32_t len : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 4095u, 4096u, 4097u, 5000u}) {
    for (uint16_t start : {uint16_t(0), uint16_t(1), uint16_t(0xBEEF)}) {
      uint16_t h = start;
      // The expected value folds one byte at a time from the same start; the nonzero starts check
      // that a block can continue an earlier checksum.
      for (uint32_t i = 0; i < len; i++) h = checksum_fold(h, data[i]);
      EXPECT_EQ(checksum_block(start, data.data(), len), h) << len;
    }
  }
}

}  // namespace
