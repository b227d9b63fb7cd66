// FileChecksum: the 16-bit checksum that identifies a file's versions in a
// package and tests every file the engine writes. It starts at 0 and folds
// in each byte as checksum * 17 + byte, modulo 65536; no cryptographic hash.
#pragma once

#include <stdint.h>

inline uint16_t checksum_fold(uint16_t h, uint8_t b) { return uint16_t(h * 17u + b); }
// Folds a run of bytes; the same as checksum_fold byte by byte.
uint16_t checksum_block(uint16_t h, const uint8_t* data, uint32_t size);
