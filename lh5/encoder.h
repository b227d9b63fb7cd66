// Lh5Encoder: writes LHA "-lh5-" streams that every -lh5- decoder accepts:
// complete canonical Huffman codes of at most 16 bits, the one-symbol form
// for a code of one symbol, blocks of at most 65535 symbols (the stored size
// 0, read as 65536, is rejected by other decoders), matches of 3 to 256
// bytes no further back than 8192 bytes and never before the start of the
// data. The output is the raw stream, without a StreamHeader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// How hard the encoder searches: 1 is fast, 9 the smallest output; a level
// outside 1-9 is taken as the nearest one. Levels 1-7 parse greedily or
// lazily with hash chains; 8 and 9 choose the parse of least cost.
constexpr int LH5_LEVEL_DEFAULT = 7;
constexpr int LH5_LEVEL_MAX = 9;
// Levels 8 and 9 parse up to this many segments of 512 KiB at once, each on
// a thread of its own (up to about 15 MB of memory each). The stream depends
// on the input and the level alone, not on the number of threads.
constexpr unsigned LH5_THREADS_MAX = 16;

class Lh5Encoder {
 public:
  // sink receives the compressed bytes in order, in pieces of any size.
  using Sink = std::function<void(const uint8_t* data, size_t size)>;
  // threads: how many segments levels 8 and 9 parse at once (1 to
  // LH5_THREADS_MAX; other levels use one thread).
  explicit Lh5Encoder(Sink sink, int level = LH5_LEVEL_DEFAULT, unsigned threads = 1);
  ~Lh5Encoder();
  Lh5Encoder(const Lh5Encoder&) = delete;
  Lh5Encoder& operator=(const Lh5Encoder&) = delete;

  // Adds input; may be called any number of times.
  void write(const uint8_t* data, size_t size);
  // Encodes what is left and flushes the last bits (padded with zero bits).
  void finish();

  uint64_t input_size() const;   // bytes written so far
  uint64_t output_size() const;  // compressed bytes delivered so far

 private:
  struct State;
  std::unique_ptr<State> state;
};

// Code lengths of at most 16 bits and of least total size for symbol
// frequencies freq[0..n), n at most 510, as the encoder gives its codes.
// Unused symbols get length 0; so does a single used symbol (it is written
// in the one-symbol form). Returns the number of used symbols.
int lh5_code_lengths(const uint32_t* freq, int n, uint8_t* lengths);

// The whole input at once.
std::vector<uint8_t> lh5_compress(const uint8_t* data, size_t size, int level = LH5_LEVEL_DEFAULT,
                                  unsigned threads = 1);
