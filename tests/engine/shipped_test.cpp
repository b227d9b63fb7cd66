// The engine program as it ships. Every update file carries a copy of it, so
// it must stay small, and it must run on any Linux machine of its
// architecture: linked statically, with no interpreter and no dynamic
// section, and stripped.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

#ifdef PARVANE_SHIPS_SMALL_ENGINE
constexpr bool SHIPS_SMALL_ENGINE = true;
constexpr size_t ENGINE_SIZE_MAX = PARVANE_ENGINE_SIZE_MAX;
#else
constexpr bool SHIPS_SMALL_ENGINE = false;
constexpr size_t ENGINE_SIZE_MAX = 0;
#endif

// The program headers and section headers of a 64-bit ELF image, each
// checked to lie inside it.
struct ElfImage {
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> programs;
  std::vector<Elf64_Shdr> sections;
  std::string fault;  // empty when the image reads as ELF
};

ElfImage read_elf(const std::string& image) {
  ElfImage elf;
  if (image.size() < sizeof elf.header) return elf.fault = "shorter than an ELF header", elf;
  std::memcpy(&elf.header, image.data(), sizeof elf.header);
  const Elf64_Ehdr& h = elf.header;
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return elf.fault = "no ELF magic", elf;
  if (h.e_ident[EI_CLASS] != ELFCLASS64) return elf.fault = "not a 64-bit ELF file", elf;
  auto table = [&](uint64_t offset, uint16_t count, uint16_t size, size_t want, auto& out) {
    if (count == 0) return true;
    if (size != want || offset > image.size() || uint64_t(count) * size > image.size() - offset)
      return false;
    out.resize(count);
    std::memcpy(out.data(), image.data() + offset, size_t(count) * size);
    return true;
  };
  if (!table(h.e_phoff, h.e_phnum, h.e_phentsize, sizeof(Elf64_Phdr), elf.programs))
    return elf.fault = "program headers outside the file", elf;
  if (!table(h.e_shoff, h.e_shnum, h.e_shentsize, sizeof(Elf64_Shdr), elf.sections))
    return elf.fault = "section headers outside the file", elf;
  return elf;
}

TEST(ShippedEngine, IsStaticStrippedAndSmall) {
  if (!SHIPS_SMALL_ENGINE) {
    GTEST_SKIP() << "this build ships the engine linked against glibc (the sanitizers are on, or "
                    "PARVANE_SMALL_ENGINE is off)";
  }
  const std::string image = harness::read_file(harness::engine_path());
  EXPECT_LE(image.size(), ENGINE_SIZE_MAX)
      << "the engine is " << image.size() << " bytes; every update file carries it";
  const ElfImage elf = read_elf(image);
  ASSERT_EQ(elf.fault, "");
  EXPECT_TRUE(elf.header.e_type == ET_EXEC || elf.header.e_type == ET_DYN);
  size_t loads = 0;  // a program has segments to load: the headers were read
  for (const Elf64_Phdr& p : elf.programs) {
    if (p.p_type == PT_LOAD) loads++;
    EXPECT_NE(p.p_type, uint32_t(PT_INTERP)) << "the engine asks for a dynamic loader";
    EXPECT_NE(p.p_type, uint32_t(PT_DYNAMIC)) << "the engine has a dynamic section";
  }
  EXPECT_GT(loads, 0u);
  for (const Elf64_Shdr& s : elf.sections) {
    EXPECT_NE(s.sh_type, uint32_t(SHT_SYMTAB)) << "the engine is not stripped";
  }
}

}  // namespace
