// DecompressedStream against -lh5- streams written by other LHA encoders:
// the shared corpus of historic encoders, and jlha at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "lh5/stream.h"
#include "oracles.h"
#include "stream_test_util.h"

using namespace lh5test;

namespace {

// PARVANE_SHARED_DIR is wrapped in std::string first so that the + joins strings even when the
// macro is a plain literal.
std::string corpus_dir() { return std::string(PARVANE_SHARED_DIR) + "/lh5-corpus"; }

// One corpus entry. The file pair shares the stem base: base.lh5 holds the raw compressed stream,
// without the header that with_header adds for the file tests, and base.out holds the bytes it
// must decode to.
struct CorpusStream {
  std::string base;
  Bytes compressed;
  Bytes decoded;
};

// The streams that MANIFEST.tsv lists; empty when the corpus is absent.
std::vector<CorpusStream> load_corpus() {
  std::vector<CorpusStream> out;
  // If the manifest can't be opened, the first getline fails and the result is empty, which the
  // tests turn into a skip rather than a failure.
  std::ifstream manifest(corpus_dir() + "/MANIFEST.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    CorpusStream c;
    // The name is the text before the first tab. Without a tab, find gives npos and substr takes
    // the whole line.
    c.base = line.substr(0, line.find('\t'));
    c.compressed = read_file(corpus_dir() + "/" + c.base + ".lh5");
    c.decoded = read_file(corpus_dir() + "/" + c.base + ".out");
    out.push_back(std::move(c));
  }
  return out;
}

TEST(StreamCorpus, EveryHistoricEncoderDecodesExactly) {
  std::vector<CorpusStream> corpus = load_corpus();
  if (corpus.empty()) {
    std::string why = "no corpus at " + corpus_dir() + " (the project's shared folder beside the checkout)";
    oracles::note_skip(why);
    GTEST_SKIP() << why;
  }
  // Pins the size of the corpus, so a manifest that loses entries fails here instead of quietly
  // testing less.
  EXPECT_EQ(corpus.size(), 11u);
  for (const CorpusStream& c : corpus) {
    SCOPED_TRACE(c.base);
    ASSERT_FALSE(c.compressed.empty());
    uint32_t n = uint32_t(c.decoded.size());
    Bytes viaFile = decode_file(c.compressed, n, {1, 2, 3, 4});
    // The stream functions take no handle, so the state belongs to the latest decode and must be
    // checked before decode_memory starts another.
    EXPECT_FALSE(stream_failed()) << stream_fault();
    EXPECT_TRUE(viaFile == c.decoded);
    EXPECT_EQ(stream_position(), n);
    if (c.compressed.size() <= STREAM_CHUNK_SIZE) {
      Bytes viaMemory = decode_memory(c.compressed, n);
      EXPECT_FALSE(stream_failed()) << stream_fault();
      EXPECT_TRUE(viaMemory == c.decoded);
    }
  }
}

// Byte by byte, in runs of odd sizes and with skips, the stream delivers the
// same bytes.
TEST(StreamCorpus, DeliveryPathsAgree) {
  std::vector<CorpusStream> corpus = load_corpus();
  if (corpus.empty()) {
    std::string why = "no corpus at " + corpus_dir() + " (the project's shared folder beside the checkout)";
    oracles::note_skip(why);
    GTEST_SKIP() << why;
  }
  for (const CorpusStream& c : corpus) {
    // A step is at most 20000 bytes, so 100000 bytes guarantee at least five steps in which to mix
    // the delivery paths.
    if (c.decoded.size() < 100000) continue;
    SCOPED_TRACE(c.base);
    Bytes block = with_header(c.compressed, uint32_t(c.decoded.size()));
    TempFile f("parvane_lh5_paths.bin");
    write_file(f.path, block);
    HFILE hf = open_for_reading(f.path);
    ASSERT_NE(hf, 0u);
    stream_open_file(hf);
    std::mt19937 rng(7);
    uint32_t n = uint32_t(c.decoded.size());
    bool same = true;
    while (stream_position() < n) {
      uint32_t pos = stream_position();
      uint32_t left = n - pos;
      // Between 1 and 20000 bytes, clipped to what is left: with 5000 left, a draw of 12000
      // becomes 5000. The step is never 0, so the loop advances, and never passes n.
      uint32_t step = std::min<uint32_t>(left, uint32_t(rng() % 20000 + 1));
      switch (rng() % 3) {
        case 0:
          // &= does not short-circuit, so every byte of the step is still consumed after a
          // mismatch and the position stays right.
          for (uint32_t i = 0; i < step; i++) same &= stream_get_byte() == c.decoded[pos + i];
          break;
        case 1: {
          Bytes buf(step);
          stream_read(buf.data(), step);
          same &= std::equal(buf.begin(), buf.end(), c.decoded.begin() + pos);
          break;
        }
        default:
          // Skipped bytes aren't compared here. A skip that lands wrongly shows in later reads,
          // which are compared at the position the stream reports.
          stream_skip_to(pos + step);
          break;
      }
      // Fatal on purpose: a position that stood still would keep the loop running for ever.
      ASSERT_EQ(stream_position(), pos + step);
    }
    EXPECT_TRUE(same);
    EXPECT_FALSE(stream_failed());
    DosClose(hf);
  }
}

// --- jlha --------------------------------------------------------------------

struct JlhaInput {
  std::string name;
  Bytes data;
};

Bytes text_bytes(size_t size, uint32_t seed) {
  static const char* words[] = {"update ", "package ", "the ", "entry ", "checksum ", "file ",
                                "of ", "window\n", "stream ", "patch ", "a ", "directory\n"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    // The 12 must match the number of entries in words; a larger value would index past the array.
    const char* w = words[rng() % 12];
    while (*w && out.size() < size) out.push_back(uint8_t(*w++));
  }
  return out;
}

Bytes file_piece(const char* path, size_t offset, size_t size) {
  Bytes all = read_file(path);
  // This check keeps the subtraction below from wrapping. A piece that crosses the end is
  // shortened: offset 750000 and size 300000 in a file of 1000000 bytes give 250000.
  if (all.size() < offset) return {};
  size_t n = std::min(size, all.size() - offset);
  return Bytes(all.begin() + long(offset), all.begin() + long(offset + n));
}

std::vector<JlhaInput> jlha_inputs() {
  std::vector<JlhaInput> in;
  in.push_back({"empty", {}});
  in.push_back({"one", {'x'}});
  in.push_back({"text8191", text_bytes(8191, 1)});
  in.push_back({"text8192", text_bytes(8192, 2)});
  in.push_back({"text8193", text_bytes(8193, 3)});
  in.push_back({"text", text_bytes(150000, 4)});
  Bytes runs;
  // Run lengths grow from 100 to 15583 bytes (100 + 39 * 397), so from i = 21 (8437 bytes) a run
  // is longer than the 8192-byte window.
  for (int i = 0; i < 40; i++) runs.insert(runs.end(), size_t(100 + i * 397), uint8_t('a' + i % 26));
  in.push_back({"runs", runs});
  Bytes zeros(300000, 0);
  in.push_back({"zeros", zeros});
  std::mt19937 rng(5);
  Bytes random(20000);
  for (auto& b : random) b = uint8_t(rng());
  in.push_back({"random", random});
  Bytes bash = file_piece("/bin/bash", 0, 400000);
  if (!bash.empty()) in.push_back({"bash", bash});
  // Several megabytes: text and binary in turns.
  Bytes big;
  for (int i = 0; i < 6; i++) {
    Bytes t = text_bytes(300000, 10 + i);
    big.insert(big.end(), t.begin(), t.end());
    Bytes b = file_piece("/bin/bash", size_t(i) * 150000, 300000);
    big.insert(big.end(), b.begin(), b.end());
  }
  in.push_back({"big", big});
  return in;
}

TEST(StreamJlha, MembersOfEveryHeaderLevelDecodeExactly) {
  SKIP_WITHOUT_ORACLE("jlha", "jlha-utils");
  std::vector<JlhaInput> inputs = jlha_inputs();
  char dirTemplate[] = "/tmp/parvane_jlha_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string names;
  for (const JlhaInput& in : inputs) {
    write_file(dir + "/" + in.name, in.data);
    names += " " + in.name;
  }
  // Summed over the three header levels. Stored members are skipped below, so without the final
  // check on this count the test could pass with nothing decoded. With all 11 inputs the floor is
  // 3 * 8 = 24.
  size_t lh5Members = 0;
  for (int level = 0; level <= 2; level++) {
    SCOPED_TRACE("header level " + std::to_string(level));
    std::string archive = dir + "/a" + std::to_string(level) + ".lzh";
    // The cd lets the members be given by bare name, while the archive path is absolute. For level
    // 1 the command word is a1q.
    std::string cmd = "cd " + dir + " && jlha a" + std::to_string(level) + "q " + archive + names +
                      " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<LzhMember> members;
    ASSERT_TRUE(parse_lzh(read_file(archive), &members));
    ASSERT_EQ(members.size(), inputs.size());
    for (size_t i = 0; i < members.size(); i++) {
      const LzhMember& m = members[i];
      SCOPED_TRACE(inputs[i].name + " " + m.method);
      EXPECT_EQ(m.level, level);
      ASSERT_EQ(m.originalSize, inputs[i].data.size());
      if (m.method != "-lh5-") continue;  // stored: jlha found nothing to gain
      lh5Members++;
      Bytes out = decode_file(m.body, m.originalSize, {0xFF, 0xFF, 0xFF, 0xFF});
      EXPECT_FALSE(stream_failed()) << stream_fault();
      EXPECT_TRUE(out == inputs[i].data);
    }
    std::remove(archive.c_str());
  }
  // All but the empty, one-byte and random inputs compress.
  EXPECT_GE(lh5Members, 3 * (inputs.size() - 3));
  for (const JlhaInput& in : inputs) std::remove((dir + "/" + in.name).c_str());
  // rmdir removes only an empty directory, so the archives and inputs have to be deleted first.
  rmdir(dir.c_str());
}

}  // namespace
