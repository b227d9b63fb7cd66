// The constants of the LHA "-lh5-" format, shared by the decoder
// (stream.cpp) and the encoder (encoder.cpp), with the vocabulary that both
// use for its three codes.
//
// An -lh5- stream is LZSS over an 8192-byte window, coded in blocks. Each
// block opens with its symbol count and three canonical Huffman codes:
//   - the code-length code (19 symbols), which sends the lengths of the
//     literal/length code; its own lengths are sent as length fields;
//   - the literal/length code (510 symbols): 0-255 literal bytes, s of 256
//     and more a match of s - 253 bytes;
//   - the distance code (14 symbols), its lengths sent as length fields.
// A code sent with a count of 0 is the one-symbol form: the count field
// again holds the one symbol, which takes no bits.
#pragma once

#include <stdint.h>

// --- The window and the matches ----------------------------------------------
constexpr uint32_t LH5_WINDOW_SIZE = 8192;  // the farthest a match reaches back
constexpr uint32_t LH5_MIN_MATCH = 3;
constexpr uint32_t LH5_MAX_MATCH = 256;

// --- Alphabets -----------------------------------------------------------------
constexpr unsigned LH5_NUM_LITLEN_SYMBOLS = 510;
constexpr unsigned LH5_NUM_DISTANCE_SYMBOLS = 14;
constexpr unsigned LH5_NUM_CODE_LENGTH_SYMBOLS = 19;
// Literal/length symbol s of 256 and more is a match of s - 253 bytes.
constexpr unsigned LH5_FIRST_MATCH_SYMBOL = 256;
constexpr unsigned LH5_MATCH_LENGTH_BIAS = LH5_FIRST_MATCH_SYMBOL - LH5_MIN_MATCH;
static_assert(LH5_NUM_LITLEN_SYMBOLS == LH5_FIRST_MATCH_SYMBOL + LH5_MAX_MATCH - LH5_MIN_MATCH + 1);
// Distance symbol d is distance 0 for d = 0, else 2^(d-1) plus d - 1 extra
// bits; a match copies from distance + 1 bytes back (1 to 8192).
static_assert((uint32_t(1) << (LH5_NUM_DISTANCE_SYMBOLS - 1)) == LH5_WINDOW_SIZE);

// Every code is at most this many bits long.
constexpr unsigned LH5_MAX_CODE_LENGTH = 16;

// --- The block header -----------------------------------------------------------
// The block's symbol count, 16 bits; a stored 0 stands for 65536.
constexpr unsigned LH5_BLOCK_SIZE_BITS = 16;
constexpr uint32_t LH5_MAX_BLOCK_SYMBOLS = uint32_t(1) << LH5_BLOCK_SIZE_BITS;

// The count field of each code: how many lengths follow, or 0 for the
// one-symbol form, whose symbol follows in a field of the same width.
constexpr unsigned LH5_CODE_LENGTH_COUNT_BITS = 5;
constexpr unsigned LH5_LITLEN_COUNT_BITS = 9;
constexpr unsigned LH5_DISTANCE_COUNT_BITS = 4;

// A length field (the lengths of the code-length and distance codes): 3 bits
// v; v of 7 is followed by a 1 bit for each further unit of length and a
// closing 0 bit.
constexpr unsigned LH5_LENGTH_FIELD_BITS = 3;
constexpr unsigned LH5_LENGTH_FIELD_ESCAPE = 7;
// Behind the third length of the code-length code, 2 bits z: the next z
// symbols have length 0 (symbols 3-5, lengths 1-3, are rarely used).
constexpr unsigned LH5_CODE_LENGTH_SKIP_INDEX = 3;
constexpr unsigned LH5_CODE_LENGTH_SKIP_BITS = 2;

// --- Code-length symbols ----------------------------------------------------------
// The symbols t of the code-length code, each one step of the literal/length
// lengths: one length 0, a run of zero lengths (its extra bits give the
// run's length less its least), or the length t - 2 (1 to 16).
constexpr unsigned LH5_CL_ONE_ZERO = 0;
constexpr unsigned LH5_CL_ZERO_RUN = 1;       // then 4 bits: 3 to 18 lengths 0
constexpr unsigned LH5_CL_LONG_ZERO_RUN = 2;  // then 9 bits: 20 to 531 lengths 0
constexpr unsigned LH5_CL_LENGTH_BIAS = 2;    // t of 3 and more is the length t - 2
constexpr unsigned LH5_ZERO_RUN_BITS = 4;
constexpr uint32_t LH5_ZERO_RUN_MIN = 3;
constexpr uint32_t LH5_ZERO_RUN_MAX = LH5_ZERO_RUN_MIN + (uint32_t(1) << LH5_ZERO_RUN_BITS) - 1;
constexpr unsigned LH5_LONG_ZERO_RUN_BITS = 9;
constexpr uint32_t LH5_LONG_ZERO_RUN_MIN = 20;
constexpr uint32_t LH5_LONG_ZERO_RUN_MAX =
    LH5_LONG_ZERO_RUN_MIN + (uint32_t(1) << LH5_LONG_ZERO_RUN_BITS) - 1;
static_assert(LH5_NUM_CODE_LENGTH_SYMBOLS == LH5_CL_LENGTH_BIAS + LH5_MAX_CODE_LENGTH + 1);
