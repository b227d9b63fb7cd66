// The integer fields of the format: varints at their bounds, zigzag
// differences of either sign, fields of both byte orders.
#include "package/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct VarintCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool ok5, ok10;  // read with at most 5 and with at most 10 bytes
  // Compared only after a read that succeeds, so the 0 in rows that fail at both bounds is a
  // filler.
  uint64_t value;
};

// Each byte carries 7 bits, lowest group first, and a set top bit says that another follows: 80 01
// is 0 + (1 << 7) = 128. Nine bytes cover 63 bits, so a tenth can only add bit 63: 01 is accepted,
// while 02 would be bit 64 and fails.
TEST(Fields, VarintsAreReadUpToTheirBound) {
  const std::vector<VarintCase> cases = {
      {"zero", {0x00}, true, true, 0},
      {"one byte", {0x7F}, true, true, 127},
      {"two bytes", {0x80, 0x01}, true, true, 128},
      {"five bytes, 35 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, true, (1ull << 35) - 1},
      {"six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, true, 1ull << 35},
      {"ten bytes, bit 63", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, true, 1ull << 63},
      {"ten bytes, past bit 63", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, false, 0},
      {"eleven bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, false, 0},
      {"cut short", {0x80}, false, false, 0},
      {"empty", {}, false, false, 0},
  };
  for (const VarintCase& c : cases) {
    for (bool wide : {false, true}) {
      const uint8_t* p = c.bytes.data();
      uint64_t v = ~0ull;
      const bool ok = wide ? leb128_get<10>(&p, p + c.bytes.size(), &v) : leb128_get<5>(&p, p + c.bytes.size(), &v);
      EXPECT_EQ(ok, wide ? c.ok10 : c.ok5) << c.what << (wide ? " (10)" : " (5)");
      if (!ok) continue;
      EXPECT_EQ(v, c.value) << c.what;
      EXPECT_EQ(p, c.bytes.data() + c.bytes.size()) << c.what << ": the whole varint is taken";
      // Written back, the same bytes.
      uint8_t out[LEB128_MAX_BYTES];
      // leb128_put returns the number of bytes written, which ends the range. The comparison holds
      // because each accepted row is the shortest form of its value.
      EXPECT_EQ(std::vector<uint8_t>(out, leb128_put(out, v)), c.bytes) << c.what;
    }
  }
}

TEST(Fields, ZigzagCodesSmallDifferencesOfEitherSignShort) {
  const struct {
    int64_t difference;
    uint64_t zigzag;
  } cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (const auto& c : cases) {
    // The sign ends up in bit 0: n >= 0 becomes 2n and n < 0 becomes -2n - 1, so -2 gives 3. The
    // cast passes the difference as its 64-bit two's complement pattern, so INT64_MIN needs no
    // special case.
    EXPECT_EQ(zigzag_encode(uint64_t(c.difference)), c.zigzag) << c.difference;
    EXPECT_EQ(int64_t(zigzag_decode(c.zigzag)), c.difference) << c.zigzag;
  }
}

TEST(Fields, FixedWidthFieldsInEitherOrder) {
  const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(get_le16(b), 0x0201u);
  EXPECT_EQ(get_le32(b), 0x04030201u);
  EXPECT_EQ(get_le64(b), 0x0807060504030201ull);
  EXPECT_EQ(get_ordered(b, 4, false), 0x04030201u);
  // true selects most significant byte first; a width of 2 takes just the first two bytes of b.
  EXPECT_EQ(get_ordered(b, 4, true), 0x01020304u);
  EXPECT_EQ(get_ordered(b, 2, true), 0x0102u);
  uint8_t out[8] = {};
  put_le(out, 0x0807060504030201ull, 8);
  EXPECT_EQ(std::string(out, out + 8), std::string(b, b + 8));
  put_le32(out, 0xAABBCCDDu);
  EXPECT_EQ(get_le32(out), 0xAABBCCDDu);
  put_le16(out, 0x1234);
  EXPECT_EQ(get_le16(out), 0x1234u);
}

}  // namespace
