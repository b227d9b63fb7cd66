// The "-lh5-" decoder behind DecompressedStream.
//
// Format notes (the constants and the names of the three codes are in
// constants.h). An -lh5- stream is LZSS over an 8192-byte window. Its output
// is coded in blocks; each block opens with its symbol count (16 bits, 0 read
// as 65536) and three canonical Huffman codes, each at most 16 bits long:
//   - the code-length code (19 symbols), used only to send the next code;
//   - the literal/length code (510 symbols): 0-255 are literal bytes, s of
//     256 and more a match of s - 253 bytes (3 to 256);
//   - the distance code (14 symbols): d = 0 is distance 0, d of 1 or more is
//     followed by d - 1 extra bits e and means distance 2^(d-1) + e. A match
//     copies from distance + 1 bytes back (1 to 8192).
// A code sent with a count of 0 is the one-symbol form: one symbol that takes
// no bits. Bits are read from each byte most significant first, and there is
// no end mark: the stream ends after N bytes of output.
//
// Layout of the work. Output is decoded 8192 bytes at a time (a chunk) into
// the window itself, so the byte at stream position p lies at window index
// p mod 8192 and the window always holds the last 8192 bytes of output, which
// is what matches copy from. Compressed input comes through inputBuffer in
// refills of exactly min(8192, compressedLeft) bytes, each made only when the
// buffer is used up and fewer than 16 bits are left in the bit buffer: the
// moment at which a reader that looks 16 bits ahead would need the next byte.
// So the reads that the stream makes, and where it leaves the file, are fixed
// by the stream alone, and no byte behind the T compressed bytes is read.
//
// Speed. The bit buffer is 64 bits wide. While at least 16 bytes are left in
// inputBuffer, decode_fast takes them eight at a time: one refill holds a
// whole symbol (a literal, or a length, its distance and its extra bits: at
// most 41 bits), and after a literal the next symbol is read from what is
// left. Elsewhere (block headers, the last bytes of each
// refill, the end of the stream) the careful path tops the bit buffer up a
// byte at a time before every read of at most 16 bits. Codes are looked up
// in two-level tables: 12 bits for the literal/length code and 8 for the
// other two, then one subtable for the longer codes.
//
// Validation. Every count, length, zero run, one-symbol form and distance is
// checked before use, and every code read with a count of 1 or more must be a
// complete prefix code; the first fault fails the stream (see stream.h).

#include "lh5/stream.h"

#include <string.h>

#include "lh5/constants.h"

namespace {

// --- Format constants ---------------------------------------------------------
// The format's own are in constants.h; these are how the decoder holds them.

constexpr uint32_t WINDOW_SIZE = LH5_WINDOW_SIZE;
static_assert(WINDOW_SIZE == STREAM_CHUNK_SIZE, "a chunk is decoded into the window itself");
constexpr uint32_t WINDOW_MASK = WINDOW_SIZE - 1;
static_assert((WINDOW_SIZE & WINDOW_MASK) == 0, "the window is indexed modulo its size");

// The distance code has no run of zero lengths behind a length: an index
// that is never met, since it is tested after a length has been read.
constexpr unsigned NO_SKIP_INDEX = 0;

// --- Lookup tables ------------------------------------------------------------
//
// A code of at most tableBits bits is found by one lookup of the next
// tableBits bits; a longer code by the main entry, which links to a subtable
// indexed by the bits behind those tableBits. All subtables of one code are
// 2^(maxLength - tableBits) entries wide, maxLength being the code's longest
// length, so the subtables of consecutive main entries follow each other and
// are filled in one sweep like the main table.
//
// Entry layout (32 bits):
//   bits 0-4    bits the symbol takes (its code length, 0 to 16; 0 in the
//               one-symbol form); in a link, the index bits of its subtable
//   bit 5       link: the entry points at a subtable
//   bits 8-11   distance code: the extra bits behind the symbol
//   bits 16-31  the symbol (literal/length and code-length codes), the base
//               distance 2^(d-1) (0 for d = 0) of the distance code, or in a
//               link the table index at which its subtable starts
constexpr uint32_t ENTRY_LENGTH_MASK = 0x1F;
constexpr uint32_t ENTRY_LINK = 0x20;
constexpr unsigned ENTRY_EXTRA_SHIFT = 8;
constexpr uint32_t ENTRY_EXTRA_MASK = 0xF;
constexpr unsigned ENTRY_VALUE_SHIFT = 16;

constexpr unsigned LITLEN_TABLE_BITS = 12;
constexpr unsigned AUX_TABLE_BITS = 8;

// Largest space a complete code can need. Each main entry that links to a
// subtable covers a complete subtree of long codes, so it holds at least two
// symbols: at most symbols / 2 links, each with 2^(16 - tableBits) entries
// at most.
constexpr size_t table_capacity(unsigned symbols, unsigned tableBits, unsigned maxLength) {
  return (size_t(1) << tableBits) + size_t(symbols / 2) * (size_t(1) << (maxLength - tableBits));
}
constexpr size_t LITLEN_TABLE_SIZE = table_capacity(LH5_NUM_LITLEN_SYMBOLS, LITLEN_TABLE_BITS, LH5_MAX_CODE_LENGTH);
// The auxiliary table holds the code-length code (19 symbols, up to 16 bits),
// then the distance code (14 symbols: a complete code of 14 symbols is at
// most 13 bits long).
constexpr size_t AUX_TABLE_SIZE = table_capacity(LH5_NUM_CODE_LENGTH_SYMBOLS, AUX_TABLE_BITS, LH5_MAX_CODE_LENGTH);
static_assert(AUX_TABLE_SIZE >= table_capacity(LH5_NUM_DISTANCE_SYMBOLS, AUX_TABLE_BITS, 13));
static_assert(LITLEN_TABLE_SIZE < (size_t(1) << 16), "a link's start must fit in 16 bits");

// What a table entry holds for each symbol, besides its length.
struct EntryValues {
  uint32_t litLen[LH5_NUM_LITLEN_SYMBOLS];
  uint32_t distance[LH5_NUM_DISTANCE_SYMBOLS];
};
constexpr EntryValues make_entry_values() {
  EntryValues v{};
  for (uint32_t s = 0; s < LH5_NUM_LITLEN_SYMBOLS; s++) v.litLen[s] = s << ENTRY_VALUE_SHIFT;
  for (uint32_t d = 0; d < LH5_NUM_DISTANCE_SYMBOLS; d++) {
    uint32_t base = d == 0 ? 0 : uint32_t(1) << (d - 1);
    uint32_t extra = d >= 2 ? d - 1 : 0;
    v.distance[d] = base << ENTRY_VALUE_SHIFT | extra << ENTRY_EXTRA_SHIFT;
  }
  return v;
}
constexpr EntryValues ENTRY_VALUES = make_entry_values();

// --- Decoder state ------------------------------------------------------------

// Bytes of the window behind its 8192: the match copy moves 8 bytes at a
// time and may read and write up to 7 bytes past a chunk's end.
constexpr uint32_t WINDOW_SLACK = 8;

struct Decoder {
  // Compressed input.
  uint8_t inputBuffer[STREAM_CHUNK_SIZE];
  uint32_t inputPos;        // next byte of inputBuffer to take into bitBuffer
  uint32_t inputEnd;        // bytes in inputBuffer; inputPos == inputEnd: used up
  uint32_t compressedLeft;  // compressed bytes not yet read into inputBuffer (0 in a memory open)
  HFILE sourceFile;         // file open: the file that refills inputBuffer

  // Bit reader: the next bits of the compressed stream from bit 63 down.
  // bitCount of them are valid; the bits below are zero or the bits that
  // follow. Behind the end of the compressed bytes, zero bits are supplied.
  uint64_t bitBuffer;
  uint32_t bitCount;
  // Zero bits supplied behind the last compressed byte so far. While every
  // bit taken was a compressed one, bitCount is at least this many; once a
  // code takes a supplied bit, it stays below (see stream_overran).
  uint64_t suppliedBits;

  // Block.
  uint32_t blockLeft;  // literal/length symbols left in the block; 0: a block header comes next
  uint8_t litLenLengths[LH5_NUM_LITLEN_SYMBOLS];
  uint8_t auxLengths[LH5_NUM_CODE_LENGTH_SYMBOLS];  // the code-length code, then the distance code
  uint32_t litLenTable[LITLEN_TABLE_SIZE];
  uint32_t auxTable[AUX_TABLE_SIZE];

  // Output.
  uint8_t window[WINDOW_SIZE + WINDOW_SLACK];
  uint32_t copyPos;    // window index of the next byte a match left over copies
  uint32_t matchLeft;  // bytes of that match not yet copied (0 to 255)
  uint32_t chunkBase;  // stream position of window[0] in the chunk being decoded

  StreamFault fault;
};

Decoder decoder;

// Puts the stream into the failed state; the first fault is kept. The window
// is cleared and delivery starts over at its beginning, so every byte
// delivered from now on is 0.
void stream_fail(StreamFault fault);

// --- Compressed input and the careful bit reader ------------------------------

uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = __builtin_bswap64(v);
  return v;
}

// Reads the next min(8192, compressedLeft) compressed bytes into inputBuffer.
// A read that fails or comes short fails the stream; the reader then goes on
// over zero bits, and the decoder stops at the end of the chunk.
void refill_input() {
  Decoder& z = decoder;
  uint32_t want = z.compressedLeft < STREAM_CHUNK_SIZE ? z.compressedLeft : STREAM_CHUNK_SIZE;
  ULONG got = 0;
  APIRET rc = DosRead(z.sourceFile, z.inputBuffer, want, &got);
  z.inputPos = 0;
  if (rc != NO_ERROR || got != want) {
    if (z.fault == STREAM_OK) z.fault = STREAM_READ_FAILED;
    z.compressedLeft = 0;
    z.inputEnd = 0;
    return;
  }
  z.compressedLeft -= want;
  z.inputEnd = want;
}

// Makes at least 16 bits available: takes bytes from inputBuffer while they
// fit, refills it when it is used up and fewer than 16 bits are left, and
// behind the last compressed byte supplies zero bits.
void bits_ensure() {
  Decoder& z = decoder;
  for (;;) {
    while (z.bitCount <= 48 && z.inputPos < z.inputEnd) {
      z.bitBuffer |= uint64_t(z.inputBuffer[z.inputPos++]) << (56 - z.bitCount);
      z.bitCount += 8;
    }
    if (z.bitCount >= 16) return;
    if (z.compressedLeft == 0) {
      // All compressed bits are in bitBuffer; everything below them is zero.
      z.suppliedBits += 56 - z.bitCount;
      z.bitCount = 56;
      return;
    }
    refill_input();
  }
}

// The next n bits (1 to 16) as a number, taken from the stream.
uint32_t get_bits(unsigned n) {
  Decoder& z = decoder;
  bits_ensure();
  uint32_t v = uint32_t(z.bitBuffer >> (64 - n));
  z.bitBuffer <<= n;
  z.bitCount -= n;
  return v;
}

// The table entry of the code at the top of bits.
inline uint32_t table_lookup(const uint32_t* table, unsigned tableBits, uint64_t bits) {
  uint32_t e = table[bits >> (64 - tableBits)];
  if (e & ENTRY_LINK) {
    unsigned subBits = e & ENTRY_LENGTH_MASK;
    e = table[(e >> ENTRY_VALUE_SHIFT) + ((bits << tableBits) >> (64 - subBits))];
  }
  return e;
}

// Decodes one symbol's table entry with the careful reader and takes its bits.
uint32_t decode_entry(const uint32_t* table, unsigned tableBits) {
  Decoder& z = decoder;
  bits_ensure();
  uint32_t e = table_lookup(table, tableBits, z.bitBuffer);
  unsigned length = e & ENTRY_LENGTH_MASK;
  z.bitBuffer <<= length;
  z.bitCount -= length;
  return e;
}

// --- Code tables --------------------------------------------------------------

// Builds the lookup table of a canonical code from its lengths (0 to 16; 0:
// no code). Codes are assigned in order of increasing length and, within a
// length, of increasing symbol, from all zero bits on, as in RFC 1951
// section 3.2.2. values gives each symbol's entry bits besides its length.
StreamFault build_code_table(const uint8_t* lengths, unsigned symbolCount, unsigned tableBits,
                             uint32_t* table, size_t capacity, const uint32_t* values) {
  uint32_t count[LH5_MAX_CODE_LENGTH + 1] = {};
  for (unsigned s = 0; s < symbolCount; s++) count[lengths[s]]++;

  // The code must fill its code space exactly: the sum of 2^-length over
  // its symbols is 1. left is the unused space in units of 2^-length.
  int32_t left = 1;
  unsigned maxLength = 0;
  for (unsigned len = 1; len <= LH5_MAX_CODE_LENGTH; len++) {
    left = 2 * left - int32_t(count[len]);
    if (left < 0) return STREAM_OVERSUBSCRIBED;
    if (count[len] != 0) maxLength = len;
  }
  if (left != 0) return STREAM_INCOMPLETE;

  // Symbols in code order: by length, then by symbol.
  uint32_t next[LH5_MAX_CODE_LENGTH + 2];
  next[1] = 0;
  for (unsigned len = 1; len <= LH5_MAX_CODE_LENGTH; len++) next[len + 1] = next[len] + count[len];
  uint16_t sorted[LH5_NUM_LITLEN_SYMBOLS];
  for (unsigned s = 0; s < symbolCount; s++) {
    if (lengths[s] != 0) sorted[next[lengths[s]]++] = uint16_t(s);
  }

  // Short codes: a code of length len covers 2^(tableBits - len)
  // consecutive entries, and the codes follow each other in code order.
  const size_t mainSize = size_t(1) << tableBits;
  size_t pos = 0;
  unsigned k = 0;
  for (unsigned len = 1; len <= tableBits && len <= maxLength; len++) {
    size_t width = size_t(1) << (tableBits - len);
    for (uint32_t c = 0; c < count[len]; c++) {
      uint32_t e = values[sorted[k++]] | len;
      for (size_t i = 0; i < width; i++) table[pos + i] = e;
      pos += width;
    }
  }
  if (maxLength <= tableBits) return STREAM_OK;

  // Long codes: the remaining main entries link to subtables of
  // 2^(maxLength - tableBits) entries laid out one after the other behind
  // the main table; a code of length len covers 2^(maxLength - len) entries.
  unsigned subBits = maxLength - tableBits;
  size_t subSize = size_t(1) << subBits;
  if (mainSize + (mainSize - pos) * subSize > capacity) return STREAM_OVERSUBSCRIBED;  // not for a complete code
  for (size_t i = pos, sub = mainSize; i < mainSize; i++, sub += subSize) {
    table[i] = uint32_t(sub) << ENTRY_VALUE_SHIFT | ENTRY_LINK | subBits;
  }
  size_t sub = mainSize;
  for (unsigned len = tableBits + 1; len <= maxLength; len++) {
    size_t width = size_t(1) << (maxLength - len);
    for (uint32_t c = 0; c < count[len]; c++) {
      uint32_t e = values[sorted[k++]] | len;
      for (size_t i = 0; i < width; i++) table[sub + i] = e;
      sub += width;
    }
  }
  return STREAM_OK;
}

// The one-symbol form: every lookup yields the symbol, which takes no bits.
void fill_one_symbol(uint32_t* table, unsigned tableBits, uint32_t value) {
  for (size_t i = 0; i < (size_t(1) << tableBits); i++) table[i] = value;
}

// --- Block header -------------------------------------------------------------

// A length field: 3 bits v; v of 7 is followed by a 1 bit for each further
// unit of length and a closing 0 bit.
StreamFault read_length_field(uint8_t* length) {
  uint32_t v = get_bits(LH5_LENGTH_FIELD_BITS);
  if (v == LH5_LENGTH_FIELD_ESCAPE) {
    while (get_bits(1) == 1) {
      if (++v > LH5_MAX_CODE_LENGTH) return STREAM_BAD_LENGTH;
    }
  }
  *length = uint8_t(v);
  return STREAM_OK;
}

// Reads the code-length code (19 symbols, 5-bit count, a skip of zero
// lengths behind the third length) or the distance code (14 symbols, 4-bit
// count, no skip) into auxLengths and auxTable.
StreamFault read_aux_lengths(unsigned symbolCount, unsigned countBits, unsigned skipIndex,
                             const uint32_t* values) {
  Decoder& z = decoder;
  uint32_t n = get_bits(countBits);
  if (n == 0) {
    uint32_t s = get_bits(countBits);
    if (s >= symbolCount) return STREAM_BAD_SYMBOL;
    fill_one_symbol(z.auxTable, AUX_TABLE_BITS, values[s]);
    return STREAM_OK;
  }
  if (n > symbolCount) return STREAM_BAD_COUNT;
  unsigned i = 0;
  while (i < n) {
    if (StreamFault f = read_length_field(&z.auxLengths[i])) return f;
    i++;
    if (i == skipIndex) {
      // At most 3 more zeros behind index 3: within the 19 symbols.
      for (uint32_t run = get_bits(LH5_CODE_LENGTH_SKIP_BITS); run > 0; run--) z.auxLengths[i++] = 0;
    }
  }
  for (; i < symbolCount; i++) z.auxLengths[i] = 0;
  return build_code_table(z.auxLengths, symbolCount, AUX_TABLE_BITS, z.auxTable, AUX_TABLE_SIZE, values);
}

// Reads the literal/length code, its lengths coded with the code-length code
// in auxTable: t = 0 is one length 0, t = 1 then 4 bits m is m + 3 lengths 0,
// t = 2 then 9 bits m is m + 20 lengths 0, t of 3 to 18 is one length t - 2.
StreamFault read_litlen_lengths() {
  Decoder& z = decoder;
  uint32_t n = get_bits(LH5_LITLEN_COUNT_BITS);
  if (n == 0) {
    uint32_t s = get_bits(LH5_LITLEN_COUNT_BITS);
    if (s >= LH5_NUM_LITLEN_SYMBOLS) return STREAM_BAD_SYMBOL;
    fill_one_symbol(z.litLenTable, LITLEN_TABLE_BITS, ENTRY_VALUES.litLen[s]);
    return STREAM_OK;
  }
  if (n > LH5_NUM_LITLEN_SYMBOLS) return STREAM_BAD_COUNT;
  unsigned i = 0;
  while (i < n) {
    uint32_t t = decode_entry(z.auxTable, AUX_TABLE_BITS) >> ENTRY_VALUE_SHIFT;
    if (t > LH5_CL_LENGTH_BIAS) {
      z.litLenLengths[i++] = uint8_t(t - LH5_CL_LENGTH_BIAS);
      continue;
    }
    uint32_t run = t == LH5_CL_ONE_ZERO ? 1
                   : t == LH5_CL_ZERO_RUN ? get_bits(LH5_ZERO_RUN_BITS) + LH5_ZERO_RUN_MIN
                                          : get_bits(LH5_LONG_ZERO_RUN_BITS) + LH5_LONG_ZERO_RUN_MIN;
    if (run > LH5_NUM_LITLEN_SYMBOLS - i) return STREAM_BAD_ZERO_RUN;
    memset(&z.litLenLengths[i], 0, run);
    i += run;
  }
  memset(&z.litLenLengths[i], 0, LH5_NUM_LITLEN_SYMBOLS - i);
  return build_code_table(z.litLenLengths, LH5_NUM_LITLEN_SYMBOLS, LITLEN_TABLE_BITS, z.litLenTable,
                          LITLEN_TABLE_SIZE, ENTRY_VALUES.litLen);
}

StreamFault read_block_header() {
  Decoder& z = decoder;
  uint32_t size = get_bits(LH5_BLOCK_SIZE_BITS);
  z.blockLeft = size != 0 ? size : LH5_MAX_BLOCK_SYMBOLS;
  if (StreamFault f = read_aux_lengths(LH5_NUM_CODE_LENGTH_SYMBOLS, LH5_CODE_LENGTH_COUNT_BITS,
                                       LH5_CODE_LENGTH_SKIP_INDEX, ENTRY_VALUES.litLen)) {
    return f;
  }
  if (StreamFault f = read_litlen_lengths()) return f;
  return read_aux_lengths(LH5_NUM_DISTANCE_SYMBOLS, LH5_DISTANCE_COUNT_BITS, NO_SKIP_INDEX,
                          ENTRY_VALUES.distance);
}

// --- Matches ------------------------------------------------------------------

// Copies a match of length bytes, from the byte back bytes behind window
// index r (1 to 8192, already checked against the start of the stream), into
// the chunk of count bytes. What does not fit stays in matchLeft for the next
// chunk. Returns the next index to write.
inline uint32_t copy_match(uint8_t* window, uint32_t r, uint32_t count, uint32_t back, uint32_t length) {
  uint32_t src = (r - back) & WINDOW_MASK;
  if (length > count - r) {
    Decoder& z = decoder;
    z.matchLeft = length - (count - r);
    while (r < count) {
      window[r++] = window[src];
      src = (src + 1) & WINDOW_MASK;
    }
    z.copyPos = src;
    return count;
  }
  uint8_t* dst = window + r;
  if (src + length <= WINDOW_SIZE) {
    const uint8_t* from = window + src;
    if (back >= 8) {
      // Eight bytes at a time. A copy from back of 8 or more never reads a
      // byte that the same step writes, and the source lies either behind
      // the destination (the bytes read are final) or ahead of it (old bytes
      // the copy has not reached). The last step writes up to 7 bytes past
      // the match; those bytes are saved first and put back.
      uint64_t tail;
      memcpy(&tail, dst + length, 8);
      for (uint32_t i = 0; i < length; i += 8) {
        uint64_t v;
        memcpy(&v, from + i, 8);
        memcpy(dst + i, &v, 8);
      }
      memcpy(dst + length, &tail, 8);
    } else if (back == 1) {
      memset(dst, *from, length);
    } else {
      for (uint32_t i = 0; i < length; i++) dst[i] = from[i];
    }
  } else {
    for (uint32_t i = 0; i < length; i++) {
      dst[i] = window[src];
      src = (src + 1) & WINDOW_MASK;
    }
  }
  return r + length;
}

// --- Chunks -------------------------------------------------------------------

// Bytes that decode_fast needs in inputBuffer to decode one more pass.
constexpr uint32_t FAST_INPUT_MARGIN = 16;

// Decodes symbols while at least 16 bytes are left in inputBuffer, the block
// has symbols left and the chunk has room; returns the next index to write.
// A match reaching before the start of the stream sets *fault.
uint32_t decode_fast(uint32_t r, uint32_t count, StreamFault* fault) {
  Decoder& z = decoder;
  uint8_t* const window = z.window;
  const uint32_t* const litLenTable = z.litLenTable;
  const uint32_t* const auxTable = z.auxTable;
  const uint8_t* in = z.inputBuffer + z.inputPos;
  // Each pass of the loop refills at most twice, each time taking at most
  // 7 bytes and reading 8: it starts with at least 16 bytes left.
  const uint8_t* const inLast = z.inputBuffer + z.inputEnd - FAST_INPUT_MARGIN;
  uint64_t bits = z.bitBuffer;
  uint32_t bitCount = z.bitCount;
  uint32_t blockLeft = z.blockLeft;
  const uint32_t chunkBase = z.chunkBase;

  while (r < count && blockLeft != 0 && in <= inLast) {
    // Refill to 56-63 bits, whole bytes taken; bitCount is at most 63 here.
    bits |= load_be64(in) >> bitCount;
    in += (63 - bitCount) >> 3;
    bitCount |= 56;

    uint32_t e = table_lookup(litLenTable, LITLEN_TABLE_BITS, bits);
    unsigned length = e & ENTRY_LENGTH_MASK;
    bits <<= length;
    bitCount -= length;
    blockLeft--;
    uint32_t sym = e >> ENTRY_VALUE_SHIFT;
    if (sym < LH5_FIRST_MATCH_SYMBOL) {
      window[r++] = uint8_t(sym);
      if (r == count || blockLeft == 0) continue;
      // Literals come in runs: a second symbol from the same refill (at
      // least 40 bits are left), and a second refill for its match.
      e = table_lookup(litLenTable, LITLEN_TABLE_BITS, bits);
      length = e & ENTRY_LENGTH_MASK;
      bits <<= length;
      bitCount -= length;
      blockLeft--;
      sym = e >> ENTRY_VALUE_SHIFT;
      if (sym < LH5_FIRST_MATCH_SYMBOL) {
        window[r++] = uint8_t(sym);
        continue;
      }
      bits |= load_be64(in) >> bitCount;
      in += (63 - bitCount) >> 3;
      bitCount |= 56;
    }

    // A match: at least 40 bits are left after its length symbol, and its
    // distance code takes at most 13 and the extra bits 12.
    e = table_lookup(auxTable, AUX_TABLE_BITS, bits);
    length = e & ENTRY_LENGTH_MASK;
    bits <<= length;
    bitCount -= length;
    unsigned extra = (e >> ENTRY_EXTRA_SHIFT) & ENTRY_EXTRA_MASK;
    // (bits >> 1) >> (63 - extra) is the top extra bits, and 0 for extra 0.
    uint32_t back = (e >> ENTRY_VALUE_SHIFT) + uint32_t((bits >> 1) >> (63 - extra)) + 1;
    bits <<= extra;
    bitCount -= extra;
    if (back > chunkBase + r) {
      *fault = STREAM_BAD_DISTANCE;
      break;
    }
    r = copy_match(window, r, count, back, sym - LH5_MATCH_LENGTH_BIAS);
  }

  z.inputPos = uint32_t(in - z.inputBuffer);
  z.bitBuffer = bits;
  z.bitCount = bitCount;
  z.blockLeft = blockLeft;
  return r;
}

// Decodes one symbol with the careful reader; returns the next index to
// write, or sets *fault.
uint32_t decode_careful(uint32_t r, uint32_t count, StreamFault* fault) {
  Decoder& z = decoder;
  uint32_t sym = decode_entry(z.litLenTable, LITLEN_TABLE_BITS) >> ENTRY_VALUE_SHIFT;
  z.blockLeft--;
  if (sym < LH5_FIRST_MATCH_SYMBOL) {
    z.window[r] = uint8_t(sym);
    return r + 1;
  }
  uint32_t e = decode_entry(z.auxTable, AUX_TABLE_BITS);
  unsigned extra = (e >> ENTRY_EXTRA_SHIFT) & ENTRY_EXTRA_MASK;
  uint32_t back = (e >> ENTRY_VALUE_SHIFT) + (extra != 0 ? get_bits(extra) : 0) + 1;
  if (back > z.chunkBase + r) {
    *fault = STREAM_BAD_DISTANCE;
    return r;
  }
  return copy_match(z.window, r, count, back, sym - LH5_MATCH_LENGTH_BIAS);
}

// Writes the next count bytes of output (1 to 8192) into the window from
// index 0: first the rest of a match left over from the previous chunk, then
// symbols until the chunk is full.
StreamFault decode_chunk(uint32_t count) {
  Decoder& z = decoder;
  uint32_t r = 0;
  while (z.matchLeft > 0 && r < count) {
    z.window[r++] = z.window[z.copyPos];
    z.copyPos = (z.copyPos + 1) & WINDOW_MASK;
    z.matchLeft--;
  }
  StreamFault fault = STREAM_OK;
  while (r < count && fault == STREAM_OK && z.fault == STREAM_OK) {
    if (z.blockLeft == 0) {
      fault = read_block_header();
    } else if (z.inputEnd - z.inputPos >= FAST_INPUT_MARGIN) {
      r = decode_fast(r, count, &fault);
    } else {
      r = decode_careful(r, count, &fault);
    }
  }
  // Leave the input as a reader that looks 16 bits ahead would: refilled if
  // fewer than 16 bits are left.
  if (fault == STREAM_OK) bits_ensure();
  if (fault == STREAM_OK) fault = z.fault;
  return fault;
}

// Makes the next chunk ready for delivery: decodes it, or fails the stream
// when the position has reached N. A failed stream restarts its zeros.
void stream_fill_chunk() {
  StreamDelivery& d = stream_delivery;
  if (d.failed) {
    d.chunkPos = 0;
    d.chunkEnd = WINDOW_SIZE;
    return;
  }
  if (d.position >= d.decompressedSize) {
    stream_fail(STREAM_PAST_END);
    return;
  }
  uint32_t left = d.decompressedSize - d.position;
  uint32_t size = left < WINDOW_SIZE ? left : WINDOW_SIZE;
  decoder.chunkBase = d.position;
  if (StreamFault f = decode_chunk(size)) {
    stream_fail(f);
    return;
  }
  d.chunkPos = 0;
  d.chunkEnd = size;
}

void stream_fail(StreamFault fault) {
  Decoder& z = decoder;
  StreamDelivery& d = stream_delivery;
  if (z.fault == STREAM_OK) z.fault = fault;
  d.failed = true;
  memset(z.window, 0, WINDOW_SIZE);
  d.chunkPos = 0;
  d.chunkEnd = WINDOW_SIZE;
}

// Both opens: the state of a new stream whose header has been taken.
void stream_start(const StreamHeader& h) {
  Decoder& z = decoder;
  StreamDelivery& d = stream_delivery;
  d.decompressedSize = h.decompressedSize;
  d.position = 0;
  d.chunkPos = 0;
  d.chunkEnd = 0;
  d.failed = false;
  z.fault = STREAM_OK;
  z.bitBuffer = 0;
  z.bitCount = 0;
  z.suppliedBits = 0;
  z.blockLeft = 0;
  z.matchLeft = 0;
  z.copyPos = 0;
  z.chunkBase = 0;
}

}  // namespace

StreamDelivery stream_delivery = {decoder.window, 0, 0, 0, 0, false};

void stream_open_memory(const void* block, uint32_t size) {
  Decoder& z = decoder;
  const uint8_t* b = static_cast<const uint8_t*>(block);
  StreamHeader h = {0, 0};
  if (size >= STREAM_HEADER_SIZE) h = stream_header_parse(b);
  stream_start(h);
  z.inputPos = 0;
  z.inputEnd = 0;
  z.compressedLeft = 0;
  if (size < STREAM_HEADER_SIZE || size > STREAM_HEADER_SIZE + STREAM_CHUNK_SIZE ||
      h.compressedSize > size - STREAM_HEADER_SIZE) {
    stream_fail(STREAM_BAD_BLOCK);
    return;
  }
  // All T compressed bytes are in inputBuffer at once; nothing is refilled.
  memcpy(z.inputBuffer, b + STREAM_HEADER_SIZE, h.compressedSize);
  z.inputEnd = h.compressedSize;
  bits_ensure();
}

void stream_open_file(HFILE file) {
  Decoder& z = decoder;
  uint8_t b[STREAM_HEADER_SIZE];
  ULONG got = 0;
  APIRET rc = DosRead(file, b, STREAM_HEADER_SIZE, &got);
  bool readWhole = rc == NO_ERROR && got == STREAM_HEADER_SIZE;
  StreamHeader h = {0, 0};
  if (readWhole) h = stream_header_parse(b);
  stream_start(h);
  z.sourceFile = file;
  z.inputPos = 0;
  z.inputEnd = 0;
  z.compressedLeft = h.compressedSize;
  if (!readWhole) {
    stream_fail(STREAM_READ_FAILED);
    return;
  }
  // The first refill: the bit reader needs the first compressed bytes.
  bits_ensure();
  if (z.fault != STREAM_OK) stream_fail(z.fault);
}

uint8_t stream_next_chunk() {
  StreamDelivery& d = stream_delivery;
  stream_fill_chunk();
  d.position++;
  return d.window[d.chunkPos++];
}

void stream_read(void* buffer, uint32_t count) {
  StreamDelivery& d = stream_delivery;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (d.chunkPos == d.chunkEnd) stream_fill_chunk();
    uint32_t n = d.chunkEnd - d.chunkPos;
    if (n > count) n = count;
    memcpy(out, d.window + d.chunkPos, n);
    out += n;
    count -= n;
    d.chunkPos += n;
    d.position += n;
  }
}

void stream_skip_to(uint32_t offset) {
  StreamDelivery& d = stream_delivery;
  if (!d.failed && offset == d.position) return;
  if (!d.failed && (offset < d.position || offset > d.decompressedSize)) stream_fail(STREAM_PAST_END);
  while (!d.failed && d.position < offset) {
    if (d.chunkPos == d.chunkEnd) {
      stream_fill_chunk();
      continue;
    }
    uint32_t n = d.chunkEnd - d.chunkPos;
    if (n > offset - d.position) n = offset - d.position;
    d.chunkPos += n;
    d.position += n;
  }
  // A failed stream delivers zeros: skipping forward over them only counts.
  if (d.failed && offset > d.position) d.position = offset;
}

bool stream_skip_whole(uint32_t offset) {
  constexpr uint32_t STEP = 1u << 20;
  while (!stream_failed() && !stream_overran() && stream_position() < offset &&
         offset - stream_position() > STEP)
    stream_skip_to(stream_position() + STEP);
  if (stream_failed() || stream_overran()) return false;
  stream_skip_to(offset);
  return !stream_failed() && !stream_overran();
}

StreamFault stream_fault() { return decoder.fault; }

const char* stream_fault_text(StreamFault fault, bool overran) {
  switch (fault) {
    case STREAM_OK: break;
    case STREAM_BAD_BLOCK: return "the block that holds it is larger than 8 + 8192 bytes or shorter than its header says";
    case STREAM_READ_FAILED: return "its compressed bytes could not be read whole";
    case STREAM_BAD_COUNT: return "a code's count is larger than its alphabet";
    case STREAM_BAD_SYMBOL: return "the symbol of a one-symbol code lies outside its alphabet";
    case STREAM_BAD_LENGTH: return "a code length is above 16";
    case STREAM_BAD_ZERO_RUN: return "a run of zero lengths goes past the end of its alphabet";
    case STREAM_OVERSUBSCRIBED: return "a code's lengths claim more than the whole code space";
    case STREAM_INCOMPLETE: return "a code's lengths leave part of the code space unused";
    case STREAM_BAD_DISTANCE: return "a match reaches before the first byte of the stream";
    case STREAM_PAST_END: return "a byte was asked for at or beyond its end";
  }
  return overran ? "its codes take bits behind its compressed bytes" : "";
}

bool stream_overran() { return decoder.bitCount < decoder.suppliedBits; }
