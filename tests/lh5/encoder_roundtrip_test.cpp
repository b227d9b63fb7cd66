// The -lh5- encoder against decoders: a strict reader written here from the
// format (block sizes, complete codes of at most 16 bits, one-symbol forms,
// no match before the start, no unused symbol, zero padding, no trailing
// byte), our DecompressedStream, and the LHA tools of others (lhasa, 7z).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lh5/encoder.h"
#include "lh5/stream.h"
#include "oracles.h"
#include "stream_test_util.h"
#include "tests/lh5/lzh_writer.h"

using namespace lh5test;

namespace {

// --- Inputs --------------------------------------------------------------------

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = uint8_t(rng());
  return out;
}

// Words, spaces, punctuation and line breaks with English-like frequencies.
Bytes text_bytes(size_t n, uint32_t seed) {
  static const char* const words[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
      "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
      "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
      "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "update",
      "package", "file", "directory", "version", "patch", "window", "stream", "compressed"};
  std::mt19937 rng(seed);
  std::geometric_distribution<int> pick(0.08);
  std::string s;
  while (s.size() < n) {
    int w = pick(rng) % int(std::size(words));
    s += words[w];
    uint32_t r = uint32_t(rng() % 100);
    s += r < 6 ? ", " : r < 10 ? ".\n" : r < 11 ? "\n\n" : " ";
  }
  return Bytes(s.begin(), s.begin() + long(n));
}

Bytes file_prefix(const char* path, size_t n) {
  Bytes b = read_file(path);
  if (b.size() > n) b.resize(n);
  return b;
}

// Machine code if the system has it, else structured stand-in data.
Bytes binary_bytes(size_t n) {
  Bytes b = file_prefix("/bin/bash", n);
  if (b.size() == n) return b;
  b.clear();
  std::mt19937 rng(3);
  while (b.size() < n) {
    uint32_t v = rng() % 4096;
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
    b.push_back(0x48);
    b.push_back(uint8_t(0x89 + rng() % 3));
  }
  b.resize(n);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Sample {
  std::string name;
  Bytes data;
  bool large;  // compressed only at some levels, to keep the run short
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::vector<Sample> s;
    s.push_back({"empty", {}, false});
    s.push_back({"one_byte", {0x41}, false});
    // Two literals of equal length: the code-length code has one symbol.
    s.push_back({"two_bytes", {0x00, 0x01}, false});
    s.push_back({"random_8191", random_bytes(8191, 1), false});
    s.push_back({"text_8192", text_bytes(8192, 2), false});
    s.push_back({"binary_8193", binary_bytes(8193), false});
    // Incompressible: about one symbol per byte, so these need blocks near
    // the 65535-symbol limit and more than one block from 65536 on.
    for (size_t n : {65535, 65536, 65537, 131073}) s.push_back({"random_" + std::to_string(n), random_bytes(n, uint32_t(n)), false});
    s.push_back({"text_300k", text_bytes(300000, 4), false});
    s.push_back({"binary_600k", binary_bytes(600000), false});
    // Matches of 256 at distance 0; blocks of one litlen and one distance
    // symbol; more than one segment.
    s.push_back({"run_1200k", Bytes(1200000, 0xAA), false});
    s.push_back({"period_3", concat({Bytes(5, 1), Bytes(70000, 0)}), false});
    // Every match exactly a window back (distance 8191, the longest); and
    // one byte further, out of reach.
    Bytes r8192 = random_bytes(8192, 8), r8193 = random_bytes(8193, 9);
    s.push_back({"repeat_8192", concat({r8192, r8192, r8192}), false});
    s.push_back({"repeat_8193", concat({r8193, r8193}), false});
    s.push_back({"mixed_3m",
                 concat({text_bytes(700000, 5), binary_bytes(900000), random_bytes(200000, 6),
                         Bytes(300000, 0), text_bytes(500000, 7), binary_bytes(500000)}),
                 true});
    return s;
  }();
  return all;
}

const int LEVELS[] = {1, 4, 7, 8, 9};

size_t sample_index(const std::string& name) {
  for (size_t i = 0; i < samples().size(); i++)
    if (samples()[i].name == name) return i;
  ADD_FAILURE() << "no sample " << name;
  return 0;
}

bool level_takes(int level, const Sample& s) { return !s.large || level == 1 || level == LH5_LEVEL_DEFAULT || level == 9; }

// --- A strict reader -----------------------------------------------------------

struct StreamFacts {
  size_t blocks = 0;
  size_t largestBlock = 0;
  int oneSymbolForms = 0;  // codes written with count 0
};

// Reads an -lh5- stream by the letter of the format and fails on anything a
// strict decoder rejects. Returns "" and the decoded bytes, or what is wrong.
class StrictReader {
 public:
  explicit StrictReader(const Bytes& s) : s_(s) {}

  std::string read(size_t n, Bytes* out, StreamFacts* facts) {
    out->clear();
    while (out->size() < n) {
      uint32_t size = bits(16);
      if (size == 0) return "block of stored size 0";
      facts->blocks++;
      facts->largestBlock = std::max<size_t>(facts->largestBlock, size);
      Code tree, litlen, dist;
      if (auto e = read_lengths(19, 5, 3, &tree, facts); !e.empty()) return "code-length code: " + e;
      if (auto e = read_litlen(tree, &litlen, facts); !e.empty()) return "literal/length code: " + e;
      if (auto e = read_lengths(14, 4, -1, &dist, facts); !e.empty()) return "distance code: " + e;
      for (uint32_t k = 0; k < size; k++) {
        if (out->size() >= n) return "unused symbols in the last block";
        uint32_t sym = litlen.decode(*this);
        if (sym < 256) {
          out->push_back(uint8_t(sym));
          continue;
        }
        uint32_t length = sym - 253;
        uint32_t d = dist.decode(*this);
        uint32_t distance = d == 0 ? 0 : (1u << (d - 1)) + bits(int(d) - 1);
        if (distance + 1 > out->size()) return "match before the start of the data";
        if (out->size() + length > n) return "match past the end of the data";
        size_t from = out->size() - distance - 1;
        for (uint32_t i = 0; i < length; i++) out->push_back((*out)[from + i]);
      }
      if (overrun_) return "stream too short";
    }
    if (overrun_) return "stream too short";
    if ((pos_ + 7) / 8 != s_.size()) return "trailing bytes";
    if (pos_ % 8 != 0 && (s_.back() & ((1u << (8 - pos_ % 8)) - 1)) != 0) return "non-zero padding bits";
    return "";
  }

 private:
  // A canonical code, or the one-symbol form (single >= 0).
  struct Code {
    int single = -1;
    std::vector<uint8_t> lengths;
    uint32_t count[17] = {};
    std::vector<uint16_t> sorted;  // symbols by length, then by number

    void prepare() {
      for (int len = 1; len <= 16; len++)
        for (size_t s = 0; s < lengths.size(); s++)
          if (lengths[s] == len) {
            count[len]++;
            sorted.push_back(uint16_t(s));
          }
    }
    // Canonical decoding: the codes of one length are consecutive numbers,
    // the first following the last code of the length before.
    uint32_t decode(StrictReader& r) const {
      if (single >= 0) return uint32_t(single);
      uint32_t code = 0, first = 0, index = 0;
      for (int len = 1; len <= 16; len++) {
        code |= r.bits(1);
        if (code - first < count[len]) return sorted[index + code - first];
        index += count[len];
        first = (first + count[len]) << 1;
        code <<= 1;
      }
      r.overrun_ = true;  // not reached for a complete code
      return 0;
    }
  };

  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++, pos_++) {
      size_t byte = pos_ / 8;
      if (byte >= s_.size()) {
        overrun_ = true;
        v <<= 1;
        continue;
      }
      v = v << 1 | ((s_[byte] >> (7 - pos_ % 8)) & 1);
    }
    return v;
  }

  static std::string check_complete(const std::vector<uint8_t>& lengths) {
    uint64_t space = 0;
    for (uint8_t l : lengths) {
      if (l > 16) return "length above 16";
      if (l != 0) space += 1u << (16 - l);
    }
    if (space != 1u << 16) return space > 1u << 16 ? "over-subscribed" : "incomplete";
    return "";
  }
  static std::string complete(Code* c) {
    std::string e = check_complete(c->lengths);
    if (e.empty()) c->prepare();
    return e;
  }

  uint32_t length_field() {
    uint32_t v = bits(3);
    if (v == 7)
      while (bits(1) == 1 && v <= 16) v++;
    return v;
  }

  std::string read_lengths(uint32_t alphabet, int countBits, int special, Code* c, StreamFacts* facts) {
    uint32_t n = bits(countBits);
    if (n == 0) {
      c->single = int(bits(countBits));
      facts->oneSymbolForms++;
      return uint32_t(c->single) < alphabet ? "" : "one-symbol form outside the alphabet";
    }
    if (n > alphabet) return "count above the alphabet";
    c->lengths.assign(alphabet, 0);
    for (uint32_t i = 0; i < n;) {
      c->lengths[i++] = uint8_t(length_field());
      if (int(i) == special) {
        uint32_t z = bits(2);
        if (i + z > n) return "zero run past the count";
        i += z;
      }
    }
    return complete(c);
  }

  std::string read_litlen(const Code& tree, Code* c, StreamFacts* facts) {
    uint32_t n = bits(9);
    if (n == 0) {
      c->single = int(bits(9));
      facts->oneSymbolForms++;
      return c->single < 510 ? "" : "one-symbol form outside the alphabet";
    }
    if (n > 510) return "count above the alphabet";
    c->lengths.assign(510, 0);
    for (uint32_t i = 0; i < n;) {
      uint32_t t = tree.decode(*this);
      uint32_t run = t == 0 ? 1 : t == 1 ? bits(4) + 3 : t == 2 ? bits(9) + 20 : 0;
      if (run == 0) {
        c->lengths[i++] = uint8_t(t - 2);
        continue;
      }
      if (i + run > n) return "zero run past the count";
      i += run;
    }
    return complete(c);
  }

  const Bytes& s_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

std::string check_stream(const Bytes& stream, const Bytes& original, StreamFacts* facts) {
  Bytes out;
  std::string e = StrictReader(stream).read(original.size(), &out, facts);
  if (!e.empty()) return e;
  return out == original ? "" : "decodes to other bytes";
}

// --- Decoders of others: files and commands ------------------------------------

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = TempFile::testing_temp_dir() + "/parvane_lh5_enc_XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) != nullptr) path = buf.data();
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

std::string run_output(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Reads a stream back through a file open, from a file of this process's
// own (tests of other binaries may run at the same time).
Bytes decode_own_file(const Bytes& compressed, uint32_t n) {
  TempFile f("parvane_lh5_encoder_" + std::to_string(getpid()) + ".bin");
  write_file(f.path, with_header(compressed, n));
  HFILE hf = open_for_reading(f.path);
  if (hf == 0) return {};
  Bytes out(n);
  stream_open_file(hf);
  if (n != 0) stream_read(out.data(), n);
  DosClose(hf);
  return out;
}

std::string member_name(size_t i) { return "m" + std::to_string(100 + i) + ".bin"; }

// --- Tests ---------------------------------------------------------------------

// Every sample at every level, compressed once (each test runs in a process
// of its own) and read by every decoder at hand.
TEST(EncoderSamples, EveryDecoderReadsEveryLevel) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  bool have7z = oracles::have_program("7z"), haveLhasa = oracles::have_program("lhasa");
  for (int level : LEVELS) {
    SCOPED_TRACE("level " + std::to_string(level));
    Bytes archive;
    std::vector<size_t> members;
    for (size_t i = 0; i < samples().size(); i++) {
      const Sample& s = samples()[i];
      if (!level_takes(level, s)) continue;
      SCOPED_TRACE(s.name);
      Bytes stream = lh5_compress(s.data.data(), s.data.size(), level);
      StreamFacts facts;
      EXPECT_EQ(check_stream(stream, s.data, &facts), "");
      EXPECT_LE(facts.largestBlock, 65535u);
      if (s.data.empty()) {
        EXPECT_TRUE(stream.empty());
      }
      // Incompressible input stays within a few per mille of its size.
      if (s.name.rfind("random_", 0) == 0) {
        EXPECT_LT(stream.size(), s.data.size() + s.data.size() / 200 + 64);
      }
      // The copies a whole window back are found.
      if (s.name == "repeat_8192") {
        EXPECT_LT(stream.size(), 8192u + 512u);
      }
      uint32_t n = uint32_t(s.data.size());
      Bytes out = stream.size() <= STREAM_CHUNK_SIZE ? decode_memory(stream, n) : decode_own_file(stream, n);
      EXPECT_FALSE(stream_failed()) << int(stream_fault());
      EXPECT_TRUE(out == s.data);
      lzh_append_member(archive, member_name(i), s.data, stream);
      members.push_back(i);
    }
    lzh_finish_archive(archive);
    std::string path = dir.path + "/level" + std::to_string(level) + ".lzh";
    write_file(path, archive);
    int status = 0;
    if (have7z) {
      // 7-Zip checks strictly: CRC, trailing bytes, padding bits, unused
      // symbols, block sizes, complete codes.
      std::string out = run_output("7z t -bd '" + path + "'", &status);
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    }
    if (haveLhasa) {
      std::string out = run_output("lhasa t '" + path + "'", &status);
      EXPECT_EQ(status, 0) << out;
      std::string into = dir.path + "/x" + std::to_string(level);
      ASSERT_EQ(mkdir(into.c_str(), 0700), 0);
      out = run_output("cd '" + into + "' && lhasa xq '" + path + "'", &status);
      EXPECT_EQ(status, 0) << out;
      for (size_t i : members)
        EXPECT_TRUE(read_file(into + "/" + member_name(i)) == samples()[i].data) << samples()[i].name;
    }
  }
  // Checked with what is there; a missing oracle still makes it a skip.
  SKIP_WITHOUT_ORACLE("7z", "p7zip-full");
  SKIP_WITHOUT_ORACLE("lhasa", "lhasa");
}

// Random mixtures of runs, copies from random distances (many near the
// window's end), text and noise, at every level.
TEST(EncoderFormat, RandomMixturesAtEveryLevel) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; round++) {
    Bytes in;
    size_t size = rng() % 3 == 0 ? rng() % 64 : rng() % 40000;
    while (in.size() < size) {
      uint32_t kind = uint32_t(rng() % 4), n = uint32_t(1 + rng() % 600);
      if (kind == 0) {
        in.insert(in.end(), n, uint8_t(rng()));
      } else if (kind == 1 && !in.empty()) {
        uint32_t back = rng() % 2 ? uint32_t(8180 + rng() % 20) : uint32_t(1 + rng() % 300);
        back = std::min<uint32_t>(back, uint32_t(in.size()));
        size_t from = in.size() - back;
        for (uint32_t i = 0; i < n; i++) in.push_back(in[from + i]);
      } else if (kind == 2) {
        Bytes t = text_bytes(n, uint32_t(rng()));
        in.insert(in.end(), t.begin(), t.end());
      } else {
        Bytes r = random_bytes(n, uint32_t(rng()));
        in.insert(in.end(), r.begin(), r.end());
      }
    }
    in.resize(size);
    for (int level = 1; level <= LH5_LEVEL_MAX; level++) {
      Bytes stream = lh5_compress(in.data(), in.size(), level);
      StreamFacts facts;
      ASSERT_EQ(check_stream(stream, in, &facts), "") << "round " << round << " level " << level;
    }
  }
}

TEST(EncoderFormat, OneSymbolFormsWhereACodeHasOneSymbol) {
  // One byte: all three codes in the one-symbol form; 52 bits in 7 bytes.
  Bytes oneByte = {0x41};
  Bytes one = lh5_compress(oneByte.data(), 1);
  StreamFacts facts;
  ASSERT_EQ(check_stream(one, oneByte, &facts), "");
  EXPECT_EQ(facts.oneSymbolForms, 3);
  EXPECT_EQ(one.size(), 7u);
  // A long run: after the first block, blocks of one match symbol and one
  // distance symbol, each written in the one-symbol form.
  const Bytes& run = samples()[sample_index("run_1200k")].data;
  for (int level : LEVELS) {
    Bytes stream = lh5_compress(run.data(), run.size(), level);
    StreamFacts f;
    ASSERT_EQ(check_stream(stream, run, &f), "") << "level " << level;
    EXPECT_LT(stream.size(), 400u) << "level " << level;
    EXPECT_GE(f.oneSymbolForms, int(f.blocks)) << "level " << level;
  }
}

TEST(EncoderFormat, HigherLevelsCompressBetter) {
  const Bytes& b = samples()[sample_index("binary_600k")].data;
  size_t l1 = lh5_compress(b.data(), b.size(), 1).size();
  size_t l7 = lh5_compress(b.data(), b.size(), 7).size();
  size_t l9 = lh5_compress(b.data(), b.size(), 9).size();
  EXPECT_LT(l7, l1);
  EXPECT_LT(l9, l7);
}

// The stream is the same however the input is cut into writes, and the
// sizes are counted.
TEST(EncoderStreaming, PiecesGiveTheSameStream) {
  Bytes input = concat({samples()[sample_index("text_300k")].data, samples()[sample_index("period_3")].data,
                        samples()[sample_index("run_1200k")].data});
  for (int level : {4, 9}) {
    SCOPED_TRACE(level);
    Bytes whole = lh5_compress(input.data(), input.size(), level);
    Bytes pieced;
    size_t deliveries = 0;
    Lh5Encoder enc(
        [&](const uint8_t* d, size_t n) {
          pieced.insert(pieced.end(), d, d + n);
          deliveries++;
        },
        level);
    std::mt19937 rng{uint32_t(level)};
    for (size_t at = 0; at < input.size();) {
      size_t n = std::min<size_t>(input.size() - at, rng() % 3 == 0 ? rng() % 8 : rng() % 300000);
      enc.write(input.data() + at, n);
      at += n;
      EXPECT_EQ(enc.input_size(), at);
      EXPECT_EQ(enc.output_size(), pieced.size());
    }
    enc.finish();
    EXPECT_EQ(enc.output_size(), pieced.size());
    EXPECT_TRUE(pieced == whole);
    EXPECT_GT(deliveries, 1u);
  }
}

// Levels 8 and 9 parse several segments at once: the stream is the one a
// single thread writes, with a batch cut short at the end and input that
// arrives in pieces.
TEST(EncoderStreaming, ThreadsGiveTheSameStream) {
  Bytes input = concat({samples()[sample_index("text_300k")].data, samples()[sample_index("run_1200k")].data,
                        samples()[sample_index("period_3")].data, samples()[sample_index("text_300k")].data});
  for (int level : {8, 9}) {
    SCOPED_TRACE(level);
    Bytes one = lh5_compress(input.data(), input.size(), level, 1);
    for (unsigned threads : {2u, 3u, LH5_THREADS_MAX}) {
      SCOPED_TRACE(threads);
      Bytes pieced;
      Lh5Encoder enc([&](const uint8_t* d, size_t n) { pieced.insert(pieced.end(), d, d + n); }, level, threads);
      for (size_t at = 0; at < input.size(); at += 700001)
        enc.write(input.data() + at, std::min<size_t>(700001, input.size() - at));
      enc.finish();
      EXPECT_TRUE(pieced == one);
    }
    EXPECT_TRUE(lh5_compress(input.data(), input.size(), level, 0) == one);
  }
}

TEST(EncoderStreaming, EmptyInputGivesNoBytes) {
  Lh5Encoder enc([](const uint8_t*, size_t n) { EXPECT_EQ(n, 0u); });
  enc.write(nullptr, 0);
  enc.finish();
  EXPECT_EQ(enc.output_size(), 0u);
  EXPECT_EQ(enc.input_size(), 0u);
}

}  // namespace
