// What lies between the engine's ELF image and the package: a base package,
// a digest block of ours, or damage, for every field of the ELF header and
// program headers that places the image's end, and the reads that decide it.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "package/image.h"

namespace {

// An engine file of fileSize bytes: an ELF header, two program headers (one
// loading the head, one loading the bytes up to the section header table at
// the end) and four section headers. Its image ends at fileSize.
std::vector<uint8_t> engine(uint64_t fileSize = 3000) {
  std::vector<uint8_t> f(fileSize, 0xCC);
  const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::copy(ident, ident + 16, f.begin());
  put_le(&f[16], 2, 2);   // ET_EXEC
  put_le(&f[18], 62, 2);  // x86-64
  put_le(&f[32], 64, 8);  // e_phoff
  put_le(&f[40], fileSize - 4 * 64, 8);
  put_le(&f[54], 56, 2);
  put_le(&f[56], 2, 2);
  put_le(&f[58], 64, 2);
  put_le(&f[60], 4, 2);
  const uint64_t second = fileSize / 3;
  for (int i = 0; i < 2; i++) {
    uint8_t* ph = &f[64 + 56 * i];
    put_le(ph, 1, 4);  // PT_LOAD
    put_le(ph + 8, i == 0 ? 0 : second, 8);
    put_le(ph + 32, i == 0 ? 176 : fileSize - 4 * 64 - second, 8);
  }
  return f;
}

// The engine with a package part behind it, and a digest block between when
// block: returns where the StreamHeader lies.
uint64_t append(std::vector<uint8_t>* f, bool block) {
  if (block) {
    uint8_t b[DIGEST_BLOCK_SIZE] = {};
    digest_block_fields(b);
    f->insert(f->end(), b, b + sizeof b);
  }
  uint64_t start = f->size();
  f->resize(f->size() + 200, 0x55);
  return start;
}

PackageGap gap_of(const std::vector<uint8_t>& f, uint64_t start, PackageGapFound* found = nullptr) {
  PackageGapFound mine;
  auto readAt = [&f](uint64_t offset, uint8_t* buffer, uint32_t count) {
    EXPECT_LE(offset + count, f.size());
    std::copy(f.begin() + long(offset), f.begin() + long(offset + count), buffer);
    return true;
  };
  return package_gap_read(f.size(), start, readAt, found ? found : &mine);
}

TEST(Image, TheGapIsNothingADigestBlockOrDamage) {
  using Change = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* what;
    Change change;     // made to the engine with its block and package
    int64_t shift;     // the StreamHeader moved by so many bytes
    PackageGap gap;
  } cases[] = {
      {"a digest block", [](auto&) {}, 0, GAP_DIGEST_BLOCK},
      {"a block of another version", [](auto& f) { f[3000 + 8] = 3; }, 0, GAP_NOT_A_BLOCK},
      {"a block of version 1", [](auto& f) { f[3000 + 8] = 1; }, 0, GAP_DIGEST_BLOCK},
      {"47 bytes between", [](auto&) {}, -1, GAP_NOT_A_BLOCK},
      {"49 bytes between", [](auto&) {}, 1, GAP_NOT_A_BLOCK},
      {"the package inside the image", [](auto&) {}, -49, GAP_IMAGE_PAST_PACKAGE},
      {"no ELF magic", [](auto& f) { f[1] = 'e'; }, 0, GAP_NOT_ELF},
      {"a class that is neither 32 nor 64 bits", [](auto& f) { f[4] = 3; }, 0, GAP_NOT_ELF},
      {"a byte order that is neither", [](auto& f) { f[5] = 0; }, 0, GAP_NOT_ELF},
      // The 64-bit header read as 32-bit or big-endian fields has entry
      // sizes the kernel does not take.
      {"the class changed to 32 bits", [](auto& f) { f[4] = 1; }, 0, GAP_NOT_ELF},
      {"the byte order changed to big-endian", [](auto& f) { f[5] = 2; }, 0, GAP_NOT_ELF},
      {"no program headers", [](auto& f) { put_le(&f[56], 0, 2); }, 0, GAP_NOT_ELF},
      {"program headers of 57 bytes", [](auto& f) { put_le(&f[54], 57, 2); }, 0, GAP_NOT_ELF},
      {"section headers of 65 bytes", [](auto& f) { put_le(&f[58], 65, 2); }, 0, GAP_NOT_ELF},
      {"the program header table behind the head", [](auto& f) { put_le(&f[32], ELF_HEAD_SIZE - 100, 8); }, 0,
       GAP_TABLES_OUTSIDE},
      {"e_phoff of 2^64 - 1", [](auto& f) { put_le(&f[32], ~0ull, 8); }, 0, GAP_TABLES_OUTSIDE},
      {"a segment past the end", [](auto& f) { put_le(&f[64 + 56 + 32], 5000, 8); }, 0, GAP_TABLES_OUTSIDE},
      {"p_offset of 2^64 - 1", [](auto& f) { put_le(&f[64 + 56 + 8], ~0ull, 8); }, 0, GAP_TABLES_OUTSIDE},
      // The kernel never reads the section header table; its place decides
      // the image end all the same.
      {"e_shoff past the end", [](auto& f) { put_le(&f[40], 1ull << 40, 8); }, 0, GAP_TABLES_OUTSIDE},
      {"e_shoff 64 bytes on", [](auto& f) { put_le(&f[40], 3000 - 3 * 64, 8); }, 0, GAP_IMAGE_PAST_PACKAGE},
      {"e_shnum one more", [](auto& f) { put_le(&f[60], 5, 2); }, 0, GAP_IMAGE_PAST_PACKAGE},
      {"e_shnum of 0", [](auto& f) { put_le(&f[60], 0, 2); }, 0, GAP_NOT_A_BLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = engine();
    uint64_t start = append(&f, true);
    c.change(f);
    PackageGapFound found;
    EXPECT_EQ(gap_of(f, uint64_t(int64_t(start) + c.shift), &found), c.gap) << package_gap_text(gap_of(f, start));
    if (c.gap == GAP_DIGEST_BLOCK) {
      EXPECT_EQ(found.imageEnd, 3000u);
      EXPECT_TRUE(digest_block_valid(found.block));
    }
  }
  // Nothing between: a base package; and an engine file alone is one.
  std::vector<uint8_t> f = engine();
  EXPECT_EQ(gap_of(f, f.size()), GAP_NONE);
  uint64_t start = append(&f, false);
  EXPECT_EQ(gap_of(f, start), GAP_NONE);
  // A file shorter than an ELF header, or than its first page.
  EXPECT_EQ(gap_of(std::vector<uint8_t>(63, 0x7F), 63), GAP_NOT_ELF);
  std::vector<uint8_t> small = engine(500);
  EXPECT_EQ(gap_of(small, small.size()), GAP_NONE);
}

// An engine built for a 32-bit machine, of either byte order: the same image
// in Elf32 fields (a 52-byte header, program headers of 32 bytes, section
// headers of 40), every field in the file's own byte order.
std::vector<uint8_t> engine32(bool big, uint64_t fileSize = 3000) {
  std::vector<uint8_t> f(fileSize, 0xCC);
  auto put = [&f, big](uint64_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) f[at + uint64_t(big ? bytes - 1 - i : i)] = uint8_t(v >> (8 * i));
  };
  const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, uint8_t(big ? 2 : 1), 1};
  std::copy(ident, ident + 16, f.begin());
  put(16, 2, 2);   // ET_EXEC
  put(18, 40, 2);  // ARM
  put(28, 52, 4);  // e_phoff
  put(32, fileSize - 4 * 40, 4);
  put(42, 32, 2);
  put(44, 2, 2);
  put(46, 40, 2);
  put(48, 4, 2);
  const uint64_t second = fileSize / 3;
  for (uint64_t i = 0; i < 2; i++) {
    const uint64_t ph = 52 + 32 * i;
    put(ph, 1, 4);  // PT_LOAD
    put(ph + 4, i == 0 ? 0 : second, 4);
    put(ph + 16, i == 0 ? 116 : fileSize - 4 * 40 - second, 4);
  }
  return f;
}

TEST(Image, A32BitEngineOfEitherByteOrderEndsAtItsTables) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::vector<uint8_t> f = engine32(big);
    uint64_t start = append(&f, true);
    PackageGapFound found;
    EXPECT_EQ(gap_of(f, start, &found), GAP_DIGEST_BLOCK);
    EXPECT_EQ(found.imageEnd, 3000u);
    // The entry sizes of a 32-bit file, not those of a 64-bit one.
    std::vector<uint8_t> g = f;
    g[big ? 43 : 42] = 56;
    EXPECT_EQ(gap_of(g, start), GAP_NOT_ELF);
    g = f;
    g[big ? 47 : 46] = 64;
    EXPECT_EQ(gap_of(g, start), GAP_NOT_ELF);
    // A section header table two entries longer covers the block.
    g = f;
    g[big ? 49 : 48] = 6;
    EXPECT_EQ(gap_of(g, start), GAP_IMAGE_PAST_PACKAGE);
  }
  // A 32-bit file of fewer bytes than a 64-bit header is still read whole;
  // one shorter than its own header is none.
  std::vector<uint8_t> small = engine32(false, 500);
  EXPECT_EQ(gap_of(small, small.size()), GAP_NONE);
  EXPECT_EQ(gap_of(std::vector<uint8_t>(small.begin(), small.begin() + 51), 51), GAP_NOT_ELF);
}

TEST(Image, AFailedReadIsNoBasePackage) {
  std::vector<uint8_t> f = engine();
  uint64_t start = append(&f, true);
  for (int failing = 0; failing < 2; failing++) {
    int reads = 0;
    auto readAt = [&](uint64_t offset, uint8_t* buffer, uint32_t count) {
      if (reads++ == failing) return false;
      std::copy(f.begin() + long(offset), f.begin() + long(offset + count), buffer);
      return true;
    };
    PackageGapFound found;
    EXPECT_EQ(package_gap_read(f.size(), start, readAt, &found), GAP_UNREADABLE) << failing;
  }
}

// The digest of a version 2 block covers every byte of the file but the
// digest itself: one changed byte anywhere in the engine's image, in the
// block's fields or in the package gives another digest. A version 1 block,
// as the first builders wrote them, leaves the image out. The bytes are read
// the same whatever the buffer's size.
TEST(Image, TheDigestCoversTheImageFromVersion2On) {
  std::vector<uint8_t> f = engine();
  const uint64_t start = append(&f, true);
  const uint64_t imageEnd = start - DIGEST_BLOCK_SIZE;
  auto digest_of = [&](const std::vector<uint8_t>& file, uint32_t bufferSize) {
    auto readAt = [&file](uint64_t offset, uint8_t* buffer, uint32_t count) {
      std::copy(file.begin() + long(offset), file.begin() + long(offset + count), buffer);
      return true;
    };
    std::vector<uint8_t> buffer(bufferSize);
    std::array<uint8_t, SHA256_DIGEST_SIZE> d{};
    EXPECT_TRUE(package_digest_compute(file.size(), imageEnd, &file[imageEnd], readAt, buffer.data(), bufferSize,
                                       d.data()));
    return d;
  };
  const auto whole = digest_of(f, 4096);
  EXPECT_EQ(digest_of(f, 7), whole);
  // The digest field itself is not covered.
  std::vector<uint8_t> g = f;
  g[imageEnd + DIGEST_BLOCK_COVERED] ^= 1;
  EXPECT_EQ(digest_of(g, 4096), whole);
  for (uint64_t at : {uint64_t(0), uint64_t(44), imageEnd - 1, imageEnd + 8, start, uint64_t(f.size() - 1)}) {
    g = f;
    g[at] ^= 1;
    EXPECT_NE(digest_of(g, 4096), whole) << "byte " << at;
  }
  f[imageEnd + 8] = DIGEST_BLOCK_VERSION_PACKAGE_ONLY;
  const auto packageOnly = digest_of(f, 4096);
  f[44] ^= 1;
  EXPECT_EQ(digest_of(f, 4096), packageOnly);
  // A block that does not fit in front of the file's end is not read.
  std::array<uint8_t, SHA256_DIGEST_SIZE> d{};
  uint8_t buffer[16];
  EXPECT_FALSE(package_digest_compute(imageEnd + 47, imageEnd, &f[imageEnd],
                                      [](uint64_t, uint8_t*, uint32_t) { return true; }, buffer, sizeof buffer,
                                      d.data()));
}

}  // namespace
