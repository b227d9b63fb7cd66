// Where the package of a self-applying file starts and what lies in front
// of it: the engine's ELF image, from offset 0 to its image end E, then the
// gap up to the StreamHeader that the trailer places (package/container.h),
// which is empty in a package of the base format and exactly a digest block
// in one of ours (docs/format-extension.md, section 1).
//
// The engine runs only from a real ELF file that the kernel started, so a
// head that is no ELF header of a program (32- or 64-bit, of either byte
// order: the form of the machine the engine was built for), or tables
// and segments that lie outside the file, are damage like any other gap
// that is neither empty nor a digest block. The kernel reads the program
// headers alone, so a damaged section header table still starts the
// program: its place decides E all the same, and damage there is found
// here rather than read as a base package.
//
// No I/O: the file is read through a callback, as package_locate reads it,
// so the engine, the builder's inspect and its check of an engine file share
// one reading.
#pragma once

#include <stdint.h>

#include "package/elf.h"
#include "package/extension.h"

// The head of the file that the program header table must lie in: the
// kernel reads the table from the first page.
constexpr uint32_t ELF_HEAD_SIZE = 4096;

// What lies between the engine's image and the package.
enum PackageGap : uint8_t {
  GAP_NONE = 0,            // nothing: a package of the base format
  GAP_DIGEST_BLOCK,        // a valid digest block: a package of ours
  GAP_UNREADABLE,          // the file could not be read
  GAP_NOT_ELF,             // the head is no ELF header of a program
  GAP_TABLES_OUTSIDE,      // a header table or a segment's bytes reach past the end of the file
  GAP_IMAGE_PAST_PACKAGE,  // the image ends behind the StreamHeader
  GAP_NOT_A_BLOCK,         // the bytes between are not a valid digest block
};
// What the gap means, in words for a message.
const char* package_gap_text(PackageGap gap);

// The end of the ELF image whose first headSize bytes are head, in a file of
// fileSize bytes: the largest end of the ELF header, of the program header
// table (which must lie in the head), of a segment's file bytes and of the
// section header table. GAP_NONE with *end set, or why there is no such end
// (GAP_NOT_ELF, GAP_TABLES_OUTSIDE). The file's class and byte order are
// those of its e_ident, and every field is read in them. The checks are
// those the kernel makes of the fields it reads (at least one program header
// of the one size it takes for the class), and of the section header
// table's entry size.
inline PackageGap elf_image_end(const uint8_t* head, uint64_t headSize, uint64_t fileSize, uint64_t* end) {
  ElfForm form;
  if (headSize < ELF_IDENT_SIZE || headSize > fileSize || !elf_form(head, &form)) return GAP_NOT_ELF;
  const uint64_t headerSize = elf_header_size(form);
  if (headSize < headerSize) return GAP_NOT_ELF;
  const ElfHeader h = elf_header_fields(head, form);
  const uint64_t phoff = h.phoff, shoff = h.shoff;
  const uint64_t phentsize = h.phentsize, phnum = h.phnum, shentsize = h.shentsize, shnum = h.shnum;
  if (phnum == 0 || phentsize != elf_program_header_size(form) ||
      (shnum > 0 && shentsize != elf_section_header_size(form)))
    return GAP_NOT_ELF;
  // phnum and shnum are below 2^16 and the entry sizes fixed: no product overflows.
  if (phoff > headSize || phnum * phentsize > headSize - phoff) return GAP_TABLES_OUTSIDE;
  uint64_t e = phoff + phnum * phentsize;
  if (e < headerSize) e = headerSize;
  for (uint64_t i = 0; i < phnum; i++) {
    const ElfSegment ph = elf_segment_fields(head + phoff + i * phentsize, form);
    if (ph.offset > fileSize || ph.filesz > fileSize - ph.offset) return GAP_TABLES_OUTSIDE;
    if (ph.offset + ph.filesz > e) e = ph.offset + ph.filesz;
  }
  if (shnum > 0) {
    if (shoff > fileSize || shnum * shentsize > fileSize - shoff) return GAP_TABLES_OUTSIDE;
    if (shoff + shnum * shentsize > e) e = shoff + shnum * shentsize;
  }
  *end = e;
  return GAP_NONE;
}

// What package_gap_read found: where the image ends, and the block's bytes
// (GAP_DIGEST_BLOCK).
struct PackageGapFound {
  uint64_t imageEnd;  // E, once the head is read as ELF
  uint8_t block[DIGEST_BLOCK_SIZE];
};

// Reads what lies between the engine's image and the StreamHeader at
// packageStart in a file of fileSize bytes. readAt(offset, buffer, count)
// reads count bytes at a file offset (offset + count never beyond fileSize)
// and tells whether it read them all. GAP_NONE and GAP_DIGEST_BLOCK are the
// two forms a package may have; every other result is damage. The digest
// itself is the caller's to compare: it covers the rest of the file.
template <class ReadAt>
PackageGap package_gap_read(uint64_t fileSize, uint64_t packageStart, ReadAt&& readAt, PackageGapFound* found) {
  found->imageEnd = 0;
  if (packageStart > fileSize) return GAP_IMAGE_PAST_PACKAGE;
  uint8_t head[ELF_HEAD_SIZE];
  uint32_t want = fileSize < ELF_HEAD_SIZE ? uint32_t(fileSize) : ELF_HEAD_SIZE;
  if (want < ELF_IDENT_SIZE) return GAP_NOT_ELF;
  if (!readAt(0, head, want)) return GAP_UNREADABLE;
  uint64_t end;
  PackageGap image = elf_image_end(head, want, fileSize, &end);
  if (image != GAP_NONE) return image;
  found->imageEnd = end;
  if (end > packageStart) return GAP_IMAGE_PAST_PACKAGE;
  if (packageStart == end) return GAP_NONE;
  if (packageStart - end != DIGEST_BLOCK_SIZE) return GAP_NOT_A_BLOCK;
  if (!readAt(end, found->block, DIGEST_BLOCK_SIZE)) return GAP_UNREADABLE;
  return digest_block_valid(found->block) ? GAP_DIGEST_BLOCK : GAP_NOT_A_BLOCK;
}

// The package digest of a file of fileSize bytes whose digest block, with
// the leading 16 bytes blockHead, lies at imageEnd: SHA-256 over the image
// [0, imageEnd) (a version 2 block), the block's 16 leading bytes, and the
// rest of the file from imageEnd + 48 on. Damage to the engine's own bytes
// counts as much as damage to the package: a kernel starts an image whose
// segments were cut short or moved, and that program is not the one the
// builder wrote. readAt as for package_gap_read; the bytes pass through
// buffer, bufferSize at a time. False when a read fails.
template <class ReadAt>
bool package_digest_compute(uint64_t fileSize, uint64_t imageEnd, const uint8_t* blockHead, ReadAt&& readAt,
                            uint8_t* buffer, uint32_t bufferSize, uint8_t digest[SHA256_DIGEST_SIZE]) {
  Sha256State s;
  sha256_init(&s);
  auto span = [&](uint64_t from, uint64_t to) {
    while (from < to) {
      uint32_t n = to - from < bufferSize ? uint32_t(to - from) : bufferSize;
      if (!readAt(from, buffer, n)) return false;
      sha256_update(&s, buffer, n);
      from += n;
    }
    return true;
  };
  if (imageEnd > fileSize || fileSize - imageEnd < DIGEST_BLOCK_SIZE) return false;
  if (digest_block_covers_image(blockHead) && !span(0, imageEnd)) return false;
  sha256_update(&s, blockHead, DIGEST_BLOCK_COVERED);
  if (!span(imageEnd + DIGEST_BLOCK_SIZE, fileSize)) return false;
  sha256_final(&s, digest);
  return true;
}
