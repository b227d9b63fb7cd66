// SHA-256 against the FIPS 180 examples, against coreutils' sha256sum (an
// independent implementation) at every length around the block boundaries,
// and the two compression functions against each other over random inputs
// fed in random pieces.
#include "digest/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// The high half of each byte comes first. The array has no terminating zero, so the string is
// built with an explicit length.
std::string hex(const uint8_t* d) {
  static const char digits[] = "0123456789abcdef";
  char s[2 * SHA256_DIGEST_SIZE];
  for (uint32_t i = 0; i < SHA256_DIGEST_SIZE; i++) {
    s[2 * i] = digits[d[i] >> 4];
    s[2 * i + 1] = digits[d[i] & 15];
  }
  return std::string(s, sizeof s);
}

std::string digest_of(const std::string& text) {
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256(text.data(), text.size(), d);
  return hex(d);
}

// Runs the test body once for each compression function this machine has.
class Sha256Engines : public testing::TestWithParam<Sha256Engine> {
 protected:
  // sha256_select returns false for an engine it cannot use, and a skip in SetUp keeps the test
  // body from running.
  void SetUp() override {
    if (!sha256_select(GetParam())) GTEST_SKIP() << "this processor has no SHA extensions";
  }
  // The choice of engine outlives a test, so it is put back to automatic for those that follow.
  void TearDown() override { sha256_select(SHA256_AUTO); }
};

TEST_P(Sha256Engines, Fips180Examples) {
  // The lengths are 0, 3, 56, 112 and 1000000 bytes. At 56, the 0x80 byte and the 8-byte length no
  // longer fit (56 + 9 = 65, over 64), so the padding spills into a second block; at 112 they
  // still fit within two blocks (121 of 128).
  struct Vector {
    std::string message;
    const char* digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(digest_of(v.message), v.digest) << v.message.size() << " bytes";
}

// Every length from 0 to 300 (padding in the same block, in a block of its
// own, lengths of 55, 56, 63, 64, ...) and a few larger ones, each compared
// with sha256sum over the same bytes.
TEST_P(Sha256Engines, EveryLengthAroundBlockBoundariesAgreesWithSha256sum) {
  if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sha256sum";
  char dir[] = "/tmp/parvane-sha256-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {1000u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u, 1000003u}) lengths.push_back(n);
  // With a fixed seed both engines hash the same data, and a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> ours;
  for (size_t n : lengths) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = uint8_t(rng());
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256(data.data(), n, d);
    ours.push_back(hex(d));
    std::string path = std::string(dir) + "/" + std::to_string(n);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // For length 0 the vector's pointer may be null and there is nothing to write; fopen has
    // already made the empty file that sha256sum needs.
    if (n) std::fwrite(data.data(), 1, n, f);
    std::fclose(f);
  }
  // Each file is named after its length, and the shell loop goes through the lengths in the order
  // of the vector. Line i of the output therefore belongs to ours[i].
  std::string cmd = "cd ";
  cmd.append(dir).append(" && for n in");
  for (size_t n : lengths) cmd.append(" ").append(std::to_string(n));
  cmd.append("; do sha256sum $n; done");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  for (size_t i = 0; i < lengths.size(); i++) {
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    // A line of sha256sum starts with 64 hex digits, followed by the file name, which is cut off
    // here.
    EXPECT_EQ(std::string(line, 64), ours[i]) << lengths[i] << " bytes";
  }
  pclose(p);
  std::system((std::string("rm -rf ") + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(, Sha256Engines, testing::Values(SHA256_PORTABLE, SHA256_SHANI),
                         [](const testing::TestParamInfo<Sha256Engine>& i) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names.
                           return std::string(i.param == SHA256_PORTABLE ? "Portable" : "ShaExtensions");
                         });

// The same random messages hashed by both compression functions, in one
// piece and in random pieces, give the same digests.
TEST(Sha256, PiecesAndEnginesAgree) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    std::vector<uint8_t> data(rng() % 5000);
    for (auto& b : data) b = uint8_t(rng());
    uint8_t whole[SHA256_DIGEST_SIZE], pieces[SHA256_DIGEST_SIZE];
    ASSERT_TRUE(sha256_select(SHA256_PORTABLE));
    sha256(data.data(), data.size(), whole);
    // Without the SHA extensions the portable code does both halves, and the round still compares
    // whole against pieces.
    if (!sha256_select(SHA256_SHANI)) sha256_select(SHA256_PORTABLE);
    Sha256State s;
    sha256_init(&s);
    for (size_t at = 0; at < data.size();) {
      // A piece has 0 to 199 bytes, cut to what is left. A draw of 0 gives an empty update that
      // must change nothing, and the loop simply draws again.
      size_t n = std::min<size_t>(data.size() - at, rng() % 200);
      sha256_update(&s, data.data() + at, n);
      at += n;
    }
    sha256_final(&s, pieces);
    ASSERT_EQ(hex(whole), hex(pieces)) << data.size() << " bytes";
  }
  // This test has no fixture to restore the engine, so it does so itself.
  sha256_select(SHA256_AUTO);
}

// A message above 512 MiB: its length in bits no longer fits 32 bits.
TEST(Sha256, LongMessageAgreesWithSha256sum) {
  if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sha256sum";
  // 2^29 + 12345 = 536883257 bytes are 4295066056 bits, just above 2^32 = 4294967296. A length
  // kept in 32 bits would wrap to 98760.
  const size_t total = (size_t(1) << 29) + 12345;
  std::vector<uint8_t> piece(1 << 20);
  // i * 7 alone repeats every 256 bytes; the shifted term changes the pattern every 2048.
  for (size_t i = 0; i < piece.size(); i++) piece[i] = uint8_t(i * 7 + (i >> 11));
  Sha256State s;
  sha256_init(&s);
  char path[] = "/tmp/parvane-sha256-long-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The same buffer goes to the hash and to the file: 512 full pieces, then one of 12345 bytes.
  for (size_t at = 0; at < total; at += piece.size()) {
    size_t n = std::min(piece.size(), total - at);
    sha256_update(&s, piece.data(), n);
    ASSERT_EQ(write(fd, piece.data(), n), ssize_t(n));
  }
  close(fd);
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_final(&s, d);
  FILE* p = popen((std::string("sha256sum ") + path).c_str(), "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  pclose(p);
  unlink(path);
  EXPECT_EQ(std::string(line, 64), hex(d));
}

TEST(Sha256, EqualComparesEveryByte) {
  uint8_t a[SHA256_DIGEST_SIZE] = {}, b[SHA256_DIGEST_SIZE] = {};
  EXPECT_TRUE(sha256_equal(a, b));
  // Exactly one byte differs in each pass, as b[i] is set back to zero at the end. A comparison
  // that left out any position would be caught there.
  for (uint32_t i = 0; i < SHA256_DIGEST_SIZE; i++) {
    b[i] = 1;
    EXPECT_FALSE(sha256_equal(a, b)) << i;
    b[i] = 0;
  }
}

}  // namespace
