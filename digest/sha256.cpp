// SHA-256: the portable compression function, the one on the x86 SHA
// extensions, and the padding that both share.
#include "digest/sha256.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined for x86 targets alone: it compiles in blocks_shani and its CPU probe. Elsewhere
// sha256_select takes the extensions as absent and refuses SHA256_SHANI.
#define SHA256_HAVE_X86 1
#endif

namespace {

// One constant per round, in round order: blocks_shani loads them four at a time from K + 4 * g,
// so the order and the 32-bit width matter to both functions.
const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Each byte is widened before its shift, since a promoted int could overflow at << 24. Bytes 01 02
// 03 04 give 0x01020304 on a machine of either byte order.
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Compresses count 64-byte blocks into h.
void blocks_portable(uint32_t* h, const uint8_t* data, size_t count) {
  for (; count > 0; count--, data += SHA256_BLOCK_SIZE) {
    uint32_t w[64];
    for (int t = 0; t < 16; t++) w[t] = load_be32(data + 4 * t);
    for (int t = 16; t < 64; t++) {
      uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; t++) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The words move down from the last to the first, so each copy reads its neighbour's old
      // value; e needs the old d, before d takes c.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
}

#ifdef SHA256_HAVE_X86
// The SHA extensions keep the eight working words in two registers, as
// ABEF and CDGH (highest lane first); sha256rnds2 does two rounds, and
// sha256msg1/sha256msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_shani(uint32_t* h, const uint8_t* data,
                                                               size_t count) {
  // Reverses the bytes within each 32-bit lane, so the message's big-endian words become native
  // ones; the lanes keep their order.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  // With lanes named highest first, the load gives DCBA and HGFE. The shuffles make CDAB and EFGH;
  // alignr then joins AB to EF, and the blend joins CD to GH.
  __m128i cdab = _mm_shuffle_epi32(abcd, 0xB1);
  __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
  for (; count > 0; count--, data += SHA256_BLOCK_SIZE) {
    __m128i abefSaved = abef, cdghSaved = cdgh;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; g++) {
      // m[g & 3] takes words 4g..4g+3 of the schedule; the other three hold
      // the groups g-3, g-2 and g-1.
      if (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)),
                                byteSwap);
      } else {
        __m128i prev = m[(g + 3) & 3];
        // For t = 4g, msg1 adds the s0 terms to w[t-16..t-13], and alignr picks w[t-7..t-4] out of
        // the two latest groups. msg2 adds the s1 terms, the upper two of which depend on words it
        // has just made.
        __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]),
                                    _mm_alignr_epi8(prev, m[(g + 2) & 3], 4));
        m[g & 3] = _mm_sha256msg2_epu32(sum, prev);
      }
      __m128i wk = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      // Two rounds turn the old ABEF into the new CDGH, so only the new ABEF is computed and the
      // variables swap roles. The second call swaps them back, taking the upper two sums of wk,
      // which 0x0E moves to the low lanes.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }
  // Undoes the packing done before the loop, so h again holds a to h in memory order, as
  // blocks_portable leaves it.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpu_has_shani() {
  unsigned a, b, c, d;
  // The probe fails when the processor does not report the leaf. Leaf 1 gives SSSE3 and SSE4.1,
  // leaf 7 the SHA bit; blocks_shani uses instructions of all three.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && ((b >> 29) & 1);
}
#endif

typedef void (*BlocksFn)(uint32_t*, const uint8_t*, size_t);
// Shared by all hashing in the program; null until the first compress or an explicit
// sha256_select. Both functions keep h in the same layout, so a switch between two calls does not
// disturb a digest under way.
BlocksFn blocks = nullptr;

// The result can be ignored: SHA256_AUTO falls back to portable code and is never refused.
void choose_default() { sha256_select(SHA256_AUTO); }

inline void compress(uint32_t* h, const uint8_t* data, size_t count) {
  if (!blocks) choose_default();
  blocks(h, data, count);
}

}  // namespace

bool sha256_select(Sha256Engine engine) {
#ifdef SHA256_HAVE_X86
  bool shani = cpu_has_shani();
#else
  bool shani = false;
#endif
  if (engine == SHA256_SHANI && !shani) return false;
  // Without the macro shani is false, so this branch returns before the end is reached with blocks
  // unset.
  if (engine == SHA256_PORTABLE || !shani) {
    blocks = blocks_portable;
    return true;
  }
#ifdef SHA256_HAVE_X86
  blocks = blocks_shani;
#endif
  return true;
}

void sha256_init(Sha256State* s) {
  static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, initial, sizeof initial);
  s->length = 0;
  s->blockUsed = 0;
}

void sha256_update(Sha256State* s, const void* data, size_t size) {
  if (size == 0) return;  // data may then be null
  const uint8_t* p = static_cast<const uint8_t*>(data);
  s->length += size;
  // Tops up a waiting block first. With blockUsed 60 and size 200, 4 bytes complete it, three
  // whole blocks are compressed straight from the caller's memory, and 4 bytes stay in block.
  // Between calls blockUsed is always below 64.
  if (s->blockUsed > 0) {
    size_t take = SHA256_BLOCK_SIZE - s->blockUsed;
    if (take > size) take = size;
    memcpy(s->block + s->blockUsed, p, take);
    s->blockUsed += uint32_t(take);
    p += take;
    size -= take;
    if (s->blockUsed < SHA256_BLOCK_SIZE) return;
    compress(s->h, s->block, 1);
    s->blockUsed = 0;
  }
  size_t whole = size / SHA256_BLOCK_SIZE;
  if (whole > 0) compress(s->h, p, whole);
  p += whole * SHA256_BLOCK_SIZE;
  size -= whole * SHA256_BLOCK_SIZE;
  if (size > 0) memcpy(s->block, p, size);
  s->blockUsed = uint32_t(size);
}

void sha256_final(Sha256State* s, uint8_t digest[SHA256_DIGEST_SIZE]) {
  // The message, a 1 bit, zeros up to 56 bytes into a block, and the length
  // in bits as a big-endian 64-bit number.
  uint64_t bits = s->length * 8;
  // The bit count is taken before the padding goes through sha256_update, which adds to length.
  // The initialiser zeroes the rest of pad.
  uint8_t pad[SHA256_BLOCK_SIZE * 2] = {0x80};
  // The 8 length bytes must end a block. At blockUsed 55 one padding byte does: 55 + 1 + 8 = 64.
  // At 56 the padding runs into a second block: 56 + 64 + 8 = 128. At most 72 bytes of pad are
  // used.
  uint32_t padLength = s->blockUsed < 56 ? 56 - s->blockUsed : 120 - s->blockUsed;
  for (int i = 0; i < 8; i++) pad[padLength + i] = uint8_t(bits >> (56 - 8 * i));
  // Ends exactly on a block boundary, so everything is compressed and h is final when the digest
  // is written out.
  sha256_update(s, pad, padLength + 8);
  for (int i = 0; i < 8; i++) {
    digest[4 * i] = uint8_t(s->h[i] >> 24);
    digest[4 * i + 1] = uint8_t(s->h[i] >> 16);
    digest[4 * i + 2] = uint8_t(s->h[i] >> 8);
    digest[4 * i + 3] = uint8_t(s->h[i]);
  }
  // Drops the finished chaining value; the state can take a new message at once.
  sha256_init(s);
}

void sha256(const void* data, size_t size, uint8_t digest[SHA256_DIGEST_SIZE]) {
  Sha256State s;
  sha256_init(&s);
  sha256_update(&s, data, size);
  sha256_final(&s, digest);
}
