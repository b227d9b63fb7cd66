// The checks a build makes before any work: the engine's mark, the title,
// the names other systems refuse; and the SHA-256 of the release manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "builder/build.h"
#include "builder/checks/engine.h"
#include "builder/io/sha256.h"
#include "builder/plan/tree.h"
#include "harness.h"
#include "trees.h"

using harness::TempDir;

namespace {

// Hashes s in a single update; the test of split input compares its pieces with this result.
std::string sha256_of(const std::string& s) {
  builder::Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return builder::hex_digest(h.finish());
}

TEST(Sha256, KnownDigests) {
  // FIPS 180-4 examples and the padding's edges: 55 bytes still fit the
  // length in one block, 56 and 64 need a second one.
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  // 55 bytes, the 0x80 byte and the 8-byte length make exactly one block of 64, while 56 bytes
  // make 65 and spill over. A failure is labelled with the size, since one input is a million
  // bytes long.
  for (const Case& c : cases) EXPECT_EQ(sha256_of(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, PiecesOfAnySizeAndTheFileAgreeWithSha256sum) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 g(3);
  std::string data(300007, '\0');
  for (char& c : data) c = char(g());
  std::string whole = sha256_of(data);
  // 63, 64 and 65 lie around the 64-byte block, so what is left over between updates varies.
  // 300007 is a multiple of no size here but 1, so the last piece is short: with 100000 there are
  // three full updates and one of 7 bytes.
  for (size_t piece : {1u, 63u, 64u, 65u, 4096u, 100000u}) {
    builder::Sha256 h;
    for (size_t at = 0; at < data.size(); at += piece)
      h.update(reinterpret_cast<const uint8_t*>(data.data()) + at, std::min(piece, data.size() - at));
    EXPECT_EQ(builder::hex_digest(h.finish()), whole) << piece;
  }
  TempDir dir;
  harness::write_file(dir / "data", data);
  std::string hex, error;
  ASSERT_TRUE(builder::file_sha256(dir / "data", &hex, &error)) << error;
  EXPECT_EQ(hex, whole);
  harness::RunResult sum = trees::run_command({"/usr/bin/sha256sum", dir / "data"}, "/");
  ASSERT_EQ(sum.status, 0) << sum.err;
  // sha256sum prints the 64 hex digits before the file's name, so only those are compared. This
  // ties the result to a program that shares no code with the builder.
  EXPECT_EQ(sum.out.substr(0, 64), whole);
}

TEST(EngineMark, OnlyAWholeEngineCarryingItPasses) {
  const std::string engine = harness::read_file(harness::engine_path());
  EXPECT_EQ(builder::engine_problem(harness::engine_path()), "");
  // The note (little-endian sizes and type, then the name), the first
  // copy (debug information may hold another); at its name, and 8 bytes
  // after it the layout version.
  const std::string note("\x08\0\0\0\x08\0\0\0\x01\0\0\0Parvane\0", 20);
  size_t at = engine.find(note);
  // This also stops the test when the note is not found, since npos is far above 4096 and the
  // offsets below would mean nothing.
  ASSERT_LT(at, 4096u) << "in the note segment, behind the program headers";
  // Steps over the three words to the P of the name; at + 8 is then the lowest byte of the layout
  // version, so writing 2 there makes layout 2.
  at += 12;
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    std::string problem;  // after "PATH: "
  };
  // Works on a copy, so each case differs from the real engine in one byte. Offset 4 is the ELF
  // class, where only 1 and 2 stand for real classes and 3 must be refused.
  auto changed = [&](size_t offset, char byte) {
    std::string e = engine;
    e[offset] = byte;
    return e;
  };
  std::vector<Case> cases = {
      {"empty", "", "not a Parvane engine: it is no ELF executable"},
      {"a script", "#!/bin/sh\necho hello\n", "not a Parvane engine: it is no ELF executable"},
      {"the ELF header only", engine.substr(0, 64), "not a Parvane engine: its program headers lie outside the file"},
      {"cut after the mark", engine.substr(0, at + 64), "the engine is cut short: its image reaches past the end of the file"},
      {"cut within its code", engine.substr(0, at + 4096), "the engine is cut short: its image reaches past the end of the file"},
      {"the mark's name changed", changed(at, 'p'), "not a Parvane engine: it carries no engine mark"},
      {"another layout", changed(at + 8, 2), "an engine for package layout 2; this builder writes layout 1"},
      {"not ELF", changed(1, 'X'), "not a Parvane engine: it is no ELF executable"},
      {"an unknown ELF class", changed(4, 3), "not a Parvane engine: it is no ELF executable"},
  };
  for (const Case& c : cases) {
    harness::write_file(dir / "engine", c.content);
    // The whole text is compared, path included, so a further complaint or a different reason
    // fails as well.
    EXPECT_EQ(builder::engine_problem(dir / "engine"), dir / "engine: " + c.problem) << c.what;
  }
  // A real ELF program passes the checks of the header and fails only at the search for the mark.
  EXPECT_EQ(builder::engine_problem("/bin/ls"), "/bin/ls: not a Parvane engine: it carries no engine mark");
  EXPECT_EQ(builder::engine_problem(dir.path()), dir.path() + ": the engine is not a regular file");
  // Every truncation of the first pages is refused, never read past.
  for (size_t n = 0; n < 8192; n += 61) {
    harness::write_file(dir / "engine", engine.substr(0, n));
    EXPECT_NE(builder::engine_problem(dir / "engine"), "") << n;
  }
}

// A smallest ELF file of a class and byte order: its header, one PT_NOTE
// program header, and the engine's note of the given layout.
std::string marked_elf(bool wide, bool big, uint32_t layout) {
  std::string f;
  // Appends the low bytes of v in the file's byte order: put(62, 2) gives 3E 00 in a little-endian
  // file and 00 3E in a big-endian one.
  auto put = [&](uint64_t v, int bytes) {
    for (int k = 0; k < bytes; k++) f += char(v >> (8 * (big ? bytes - 1 - k : k)));
  };
  const uint64_t header = wide ? 64 : 52, program = wide ? 56 : 32;
  // The literal is split because E is a hex digit and would be read as part of the \x7F escape.
  // The class byte is 2 for 64-bit, and the order byte is 2 for big-endian.
  f = std::string("\x7F" "ELF", 4) + char(wide ? 2 : 1) + char(big ? 2 : 1) + '\x01';
  f.resize(16, '\0');
  put(2, 2);  // ET_EXEC
  put(62, 2);
  put(1, 4);
  put(0, wide ? 8 : 4);       // e_entry
  put(header, wide ? 8 : 4);  // e_phoff
  put(0, wide ? 8 : 4);       // e_shoff
  put(0, 4);
  put(header, 2);
  put(program, 2);  // e_phentsize
  put(1, 2);        // e_phnum
  // Three 2-byte fields about section headers, written as one run of zeros.
  put(0, 6);
  // The note follows the only program header directly: at 64 + 56 = 120 in the 64-bit file and at
  // 52 + 32 = 84 in the 32-bit one.
  const uint64_t note = header + program;
  put(4, 4);  // PT_NOTE
  // p_flags is the second field of a 64-bit program header but the last but one of a 32-bit
  // header, so it is written at one of two places.
  if (wide) put(4, 4);
  put(note, wide ? 8 : 4);
  put(0, wide ? 8 : 4);  // p_vaddr
  put(0, wide ? 8 : 4);  // p_paddr
  // 28 bytes: three words of 4, the name's 8 and the descriptor's 8. The puts below must add up to
  // this, or the segment would not match the file's end.
  put(28, wide ? 8 : 4);  // p_filesz
  put(28, wide ? 8 : 4);
  if (!wide) put(4, 4);
  put(4, wide ? 8 : 4);  // p_align
  put(8, 4);
  put(8, 4);
  put(1, 4);
  f += std::string("Parvane\0", 8);
  put(layout, 4);
  // Fills the descriptor up to the 8 bytes its size word declares; the layout takes only the first
  // 4.
  put(0, 4);
  return f;
}

TEST(EngineMark, IsReadInEveryClassAndByteOrder) {
  TempDir dir;
  for (bool wide : {false, true}) {
    for (bool big : {false, true}) {
      const std::string what = std::string(wide ? "64" : "32") + "-bit " + (big ? "big" : "little") + "-endian";
      harness::write_file(dir / "engine", marked_elf(wide, big, 1));
      EXPECT_EQ(builder::engine_problem(dir / "engine"), "") << what;
      harness::write_file(dir / "engine", marked_elf(wide, big, 2));
      EXPECT_EQ(builder::engine_problem(dir / "engine"),
                dir / "engine: an engine for package layout 2; this builder writes layout 1")
          << what;
      // Keeps 20 of the note's 28 bytes, so the name is whole but the layout is gone. The answer
      // must be that the file is cut short, not that the mark is absent or the layout wrong.
      harness::write_file(dir / "engine", marked_elf(wide, big, 1).substr(0, wide ? 64 + 56 + 20 : 52 + 32 + 20));
      EXPECT_EQ(builder::engine_problem(dir / "engine"),
                dir / "engine: the engine is cut short: its image reaches past the end of the file")
          << what;
    }
  }
}

// Device names count in any case, with any extension, and with a space before the dot, while near
// misses such as com0, com10, console and nul_2.txt stay portable. The message repeats the name as
// it was spelled.
TEST(Names, ThoseOtherSystemsRefuse) {
  struct Case {
    const char* name;
    const char* problem;  // "" for a portable name
  } cases[] = {
      {"readme.txt", ""},
      {"a b", ""},
      {".hidden", ""},
      {"console", ""},
      {"com0", ""},
      {"com10", ""},
      {"lpt", ""},
      {"nul_2.txt", ""},
      {"a*b", "the name holds '*', which Windows and OS/2 refuse in names"},
      {"a?", "the name holds '?', which Windows and OS/2 refuse in names"},
      {"say \"hi\"", "the name holds '\"', which Windows and OS/2 refuse in names"},
      {"<x>", "the name holds '<', which Windows and OS/2 refuse in names"},
      {"a|b", "the name holds '|', which Windows and OS/2 refuse in names"},
      {"a:b", "the name holds ':', which Windows and OS/2 refuse in names"},
      {"CON", "the name CON is a device name on Windows and OS/2"},
      {"nul", "the name nul is a device name on Windows and OS/2"},
      {"Aux.c", "the name Aux.c is a device name on Windows and OS/2"},
      {"prn.tar.gz", "the name prn.tar.gz is a device name on Windows and OS/2"},
      {"COM1", "the name COM1 is a device name on Windows and OS/2"},
      {"lpt9.log", "the name lpt9.log is a device name on Windows and OS/2"},
      {"nul .txt", "the name nul .txt is a device name on Windows and OS/2"},
      {"end.", "the name ends in a dot, which Windows and OS/2 drop"},
      {"...", "the name ends in a dot, which Windows and OS/2 drop"},
      {"end ", "the name ends in a space, which Windows and OS/2 drop"},
  };
  for (const Case& c : cases) EXPECT_EQ(builder::portability_problem(c.name), c.problem) << c.name;
}

// The limit counts bytes. A tab passes although it is a control character, and so do bytes above
// 0x7F, which are negative where char is signed. For CR LF the line break must be reported, not a
// control character.
TEST(Names, TheTitleIsOneLineOfAtMost66Bytes) {
  struct Case {
    std::string title, problem;
  } cases[] = {
      {"", ""},
      {std::string(66, 't'), ""},
      {"Tabs\tare text", ""},
      {"\xe9t\xe9 (CP437 bytes)", ""},
      {std::string(67, 't'), "the title is 67 bytes long; at most 66 fit"},
      {"one\ntwo", "the title must be a single line; it holds a line break"},
      {"ends in CR LF\r\n", "the title must be a single line; it holds a line break"},
      {std::string("a\0b", 3), "the title holds a NUL byte"},
      {"bell\a", "the title holds a control character"},
      {"del\x7f", "the title holds a control character"},
  };
  for (const Case& c : cases) EXPECT_EQ(builder::title_problem(c.title), c.problem) << c.title;
}

}  // namespace
