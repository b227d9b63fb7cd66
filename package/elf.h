// The fields of an ELF file that the format reads: the file header and the
// program headers, in 32- and 64-bit files of either byte order. The
// engine's image end (package/image.h) and the builder's check of an engine
// file (package/engine_note.h) read any form: an engine has the form of the
// machine it was built for.
//
// No I/O: the caller reads the bytes and hands them over.
#pragma once

#include <stdint.h>
#include <string.h>

#include "package/fields.h"

// e_ident: the magic, then EI_CLASS (1 for 32-bit, 2 for 64-bit files) and
// EI_DATA (1 little-endian, 2 big-endian).
constexpr uint8_t ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t ELF_CLASS_32 = 1, ELF_CLASS_64 = 2;
constexpr uint8_t ELF_DATA_LITTLE = 1, ELF_DATA_BIG = 2;
constexpr uint32_t ELF_PT_NOTE = 4;  // p_type of a note segment (PT_NOTE)

// The class and byte order of a file.
struct ElfForm {
  bool wide;  // 64-bit
  bool big;   // big-endian
};
constexpr ElfForm ELF_FORM_64_LITTLE = {true, false};

constexpr uint32_t ELF_IDENT_SIZE = 6;  // what elf_form reads: the magic, class and byte order
// The sizes of the file header (Elf32_Ehdr, Elf64_Ehdr) and of the smallest
// program header (Elf32_Phdr, Elf64_Phdr) of a form.
constexpr uint32_t elf_header_size(ElfForm f) { return f.wide ? 64 : 52; }
constexpr uint32_t elf_program_header_size(ElfForm f) { return f.wide ? 56 : 32; }
// The size of a section header (Elf32_Shdr, Elf64_Shdr).
constexpr uint32_t elf_section_header_size(ElfForm f) { return f.wide ? 64 : 40; }

// Whether the ELF_IDENT_SIZE bytes at ident open an ELF file of a class and
// a byte order there are; its form in *form.
inline bool elf_form(const uint8_t* ident, ElfForm* form) {
  if (memcmp(ident, ELF_MAGIC, sizeof ELF_MAGIC) != 0) return false;
  if ((ident[4] != ELF_CLASS_32 && ident[4] != ELF_CLASS_64) || (ident[5] != ELF_DATA_LITTLE && ident[5] != ELF_DATA_BIG))
    return false;
  *form = {ident[4] == ELF_CLASS_64, ident[5] == ELF_DATA_BIG};
  return true;
}

// The file header's fields that place the two header tables.
struct ElfHeader {
  uint64_t phoff, shoff;  // e_phoff, e_shoff
  uint64_t phentsize, phnum, shentsize, shnum;
};

// The fields of the file header at h (elf_header_size(f) bytes).
inline ElfHeader elf_header_fields(const uint8_t* h, ElfForm f) {
  ElfHeader e;
  e.phoff = f.wide ? get_ordered(h + 0x20, 8, f.big) : get_ordered(h + 0x1C, 4, f.big);
  e.shoff = f.wide ? get_ordered(h + 0x28, 8, f.big) : get_ordered(h + 0x20, 4, f.big);
  const uint8_t* sizes = h + (f.wide ? 0x36 : 0x2A);
  e.phentsize = get_ordered(sizes, 2, f.big);
  e.phnum = get_ordered(sizes + 2, 2, f.big);
  e.shentsize = get_ordered(sizes + 4, 2, f.big);
  e.shnum = get_ordered(sizes + 6, 2, f.big);
  return e;
}

// A program header's fields that the format reads.
struct ElfSegment {
  uint64_t type, offset, filesz, align;  // p_type, p_offset, p_filesz, p_align
};

// The fields of the program header at ph (elf_program_header_size(f) bytes).
inline ElfSegment elf_segment_fields(const uint8_t* ph, ElfForm f) {
  ElfSegment s;
  s.type = get_ordered(ph, 4, f.big);
  s.offset = f.wide ? get_ordered(ph + 8, 8, f.big) : get_ordered(ph + 4, 4, f.big);
  s.filesz = f.wide ? get_ordered(ph + 32, 8, f.big) : get_ordered(ph + 16, 4, f.big);
  s.align = f.wide ? get_ordered(ph + 48, 8, f.big) : get_ordered(ph + 28, 4, f.big);
  return s;
}
