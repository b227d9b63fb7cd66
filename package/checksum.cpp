// The checksum's block fold.
#include "package/checksum.h"

namespace {

// checksum_block folds 64 bytes at a time: after 64 bytes the checksum is
// h * 17^64 + sum of b[i] * 17^(63 - i), all modulo 65536, which is a dot
// product the compiler turns into vector multiplies.
constexpr int FOLD_SPAN = 64;
struct FoldPowers {
  uint16_t weight[FOLD_SPAN];  // weight[i] = 17^(63 - i)
  uint16_t span;               // 17^64
  constexpr FoldPowers() : weight{}, span(1) {
    uint16_t p = 1;
    for (int i = FOLD_SPAN - 1; i >= 0; i--) {
      weight[i] = p;
      p = uint16_t(p * 17u);
    }
    span = p;
  }
};
constexpr FoldPowers fold_powers;

}  // namespace

uint16_t checksum_block(uint16_t h, const uint8_t* data, uint32_t size) {
  const uint8_t* end = data + size;
  for (; end - data >= FOLD_SPAN; data += FOLD_SPAN) {
    uint16_t sum = 0;
    for (int k = 0; k < FOLD_SPAN; k++) sum = uint16_t(sum + uint16_t(data[k]) * fold_powers.weight[k]);
    // In 32 bits: h and span both promote to int, whose product can overflow.
    h = uint16_t(uint32_t(h) * fold_powers.span + sum);
  }
  for (; data < end; data++) h = checksum_fold(h, *data);
  return h;
}
