// Finding the engine's mark: the ELF header, its program headers, and the
// notes of every PT_NOTE segment, read with the format's own ELF reading
// (package/elf.h, package/engine_note.h). Every offset and size read from
// the file is checked against the file before it is used.
#include "builder/checks/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "builder/io/files.h"
#include "package/elf.h"
#include "package/engine_note.h"

namespace builder {

namespace {

// More program headers, or a larger note segment, than any engine has: a
// file that claims them is not read further.
constexpr uint64_t MAX_PROGRAM_HEADERS = 256;
constexpr uint64_t MAX_NOTE_SEGMENT = 1 << 16;

struct File {
  int fd;
  uint64_t size = 0;
  explicit File(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) size = uint64_t(st.st_size);
  }
  ~File() {
    if (fd >= 0) close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Exactly n bytes at offset, or false (also past the end of the file).
  bool read_at(uint64_t offset, uint8_t* p, uint64_t n) const {
    if (offset > size || n > size - offset) return false;
    return builder::read_at(fd, offset, p, size_t(n)) == ssize_t(n);
  }
};

}  // namespace

std::string engine_problem(const std::string& path) {
  File f(path);
  if (f.fd < 0) return path + ": cannot read the engine: " + std::strerror(errno);
  struct stat st;
  if (fstat(f.fd, &st) == 0 && !S_ISREG(st.st_mode)) return path + ": the engine is not a regular file";
  const std::string notEngine = path + ": not a Parvane engine: ";
  uint8_t h[64];
  ElfForm form;
  if (!f.read_at(0, h, ELF_IDENT_SIZE) || !elf_form(h, &form) || !f.read_at(0, h, elf_header_size(form)))
    return notEngine + "it is no ELF executable";
  const ElfHeader header = elf_header_fields(h, form);
  const uint64_t phMin = elf_program_header_size(form);
  if (header.phnum == 0 || header.phnum > MAX_PROGRAM_HEADERS || header.phentsize < phMin)
    return notEngine + "it carries no engine mark";
  if (header.phoff > f.size) return notEngine + "its program headers lie outside the file";
  // Every segment must lie inside the file: an engine cut short (a copy
  // that stopped) would carry its mark and still not run.
  bool marked = false;
  for (uint64_t k = 0; k < header.phnum; k++) {
    uint8_t ph[56];
    if (!f.read_at(header.phoff + k * header.phentsize, ph, phMin))
      return notEngine + "its program headers lie outside the file";
    const ElfSegment segment = elf_segment_fields(ph, form);
    if (segment.offset > f.size || segment.filesz > f.size - segment.offset)
      return path + ": the engine is cut short: its image reaches past the end of the file";
    if (segment.type != ELF_PT_NOTE || segment.filesz > MAX_NOTE_SEGMENT || marked) continue;
    std::vector<uint8_t> notes(segment.filesz);
    if (!f.read_at(segment.offset, notes.data(), segment.filesz)) return path + ": cannot read the engine";
    uint32_t layout = 0;
    if (engine_note_find(notes.data(), notes.size(), segment.align, form.big, &layout)) {
      if (layout != ENGINE_NOTE_LAYOUT)
        return path + ": an engine for package layout " + std::to_string(layout) + "; this builder writes layout " +
               std::to_string(ENGINE_NOTE_LAYOUT);
      marked = true;
    }
  }
  if (marked) return "";
  return notEngine + "it carries no engine mark";
}

}  // namespace builder
