// SHA-256 (FIPS 180-4): the digest of packages and of file versions.
//
// Plain C-style code over <stdint.h> and <string.h>, no I/O and no library
// beyond the compiler's own, so the smallest static engine links it. The
// compression function runs on the x86 SHA extensions when the processor has
// them (chosen once, at the first use) and in portable code otherwise; both
// give the same digests.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t SHA256_DIGEST_SIZE = 32;
constexpr uint32_t SHA256_BLOCK_SIZE = 64;

struct Sha256State {
  uint32_t h[8];                      // the chaining value
  uint64_t length;                    // bytes hashed so far
  uint8_t block[SHA256_BLOCK_SIZE];   // a partial block waiting for more bytes
  uint32_t blockUsed;                 // bytes in block
};

void sha256_init(Sha256State* s);
void sha256_update(Sha256State* s, const void* data, size_t size);
// Pads, writes the 32-byte digest and leaves the state to be initialised anew.
void sha256_final(Sha256State* s, uint8_t digest[SHA256_DIGEST_SIZE]);
// The digest of one block of memory.
void sha256(const void* data, size_t size, uint8_t digest[SHA256_DIGEST_SIZE]);

// Which compression function runs. SHA256_AUTO takes the SHA extensions when
// the processor has them; tests and the benchmark force one or the other.
enum Sha256Engine { SHA256_AUTO = 0, SHA256_PORTABLE = 1, SHA256_SHANI = 2 };
// Selects the compression function; false (and nothing changed) when the
// SHA extensions are asked for and the processor lacks them.
bool sha256_select(Sha256Engine engine);

// Whether two digests are equal.
inline bool sha256_equal(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (uint32_t i = 0; i < SHA256_DIGEST_SIZE; i++) diff = uint8_t(diff | (a[i] ^ b[i]));
  return diff == 0;
}
