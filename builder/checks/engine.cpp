// Finding the engine's mark: the ELF header, its program headers, and the
// notes of every PT_NOTE segment. Every offset and size read from the file is
// checked against the file before it is used.
#include "builder/checks/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "package/engine_note.h"

namespace builder {

namespace {

// ELF: e_ident[EI_CLASS] 1 for 32-bit, 2 for 64-bit files; e_ident[EI_DATA] 1
// little-endian, 2 big-endian; PT_NOTE the type of a note segment.
constexpr uint8_t ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t ELFCLASS32 = 1, ELFCLASS64 = 2, ELFDATA2LSB = 1, ELFDATA2MSB = 2;
constexpr uint32_t PT_NOTE = 4;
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
    while (n > 0) {
      ssize_t r = pread(fd, p, size_t(n), off_t(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      offset += uint64_t(r);
      n -= uint64_t(r);
    }
    return true;
  }
};

// Integers of the file's byte order.
struct Order {
  bool big;
  uint64_t get(const uint8_t* p, int bytes) const {
    uint64_t v = 0;
    for (int k = 0; k < bytes; k++) v |= uint64_t(p[big ? bytes - 1 - k : k]) << (8 * k);
    return v;
  }
};

// Whether the notes of one segment hold the engine's; *layout its version.
bool find_note(const std::vector<uint8_t>& seg, uint64_t align, const Order& order, uint32_t* layout) {
  auto round = [align](uint64_t v) { return (v + align - 1) / align * align; };
  uint64_t at = 0;
  while (seg.size() - at >= 12) {
    uint64_t nameSize = order.get(&seg[at], 4), descSize = order.get(&seg[at + 4], 4);
    uint64_t type = order.get(&seg[at + 8], 4);
    uint64_t name = at + 12, desc = name + round(nameSize);
    if (round(nameSize) > seg.size() - name || round(descSize) > seg.size() - desc) return false;
    if (nameSize == ENGINE_NOTE_NAME_SIZE && type == ENGINE_NOTE_TYPE && descSize == ENGINE_NOTE_DESC_SIZE &&
        std::memcmp(&seg[name], ENGINE_NOTE_NAME, ENGINE_NOTE_NAME_SIZE) == 0) {
      *layout = uint32_t(order.get(&seg[desc], 4));
      return true;
    }
    at = desc + round(descSize);
  }
  return false;
}

}  // namespace

std::string engine_problem(const std::string& path) {
  File f(path);
  if (f.fd < 0) return path + ": cannot read the engine: " + std::strerror(errno);
  struct stat st;
  if (fstat(f.fd, &st) == 0 && !S_ISREG(st.st_mode)) return path + ": the engine is not a regular file";
  const std::string notEngine = path + ": not a Parvane engine: ";
  uint8_t h[64];
  if (!f.read_at(0, h, 52) || std::memcmp(h, ELF_MAGIC, 4) != 0 ||
      (h[4] != ELFCLASS32 && h[4] != ELFCLASS64) || (h[5] != ELFDATA2LSB && h[5] != ELFDATA2MSB))
    return notEngine + "it is no ELF executable";
  bool wide = h[4] == ELFCLASS64;
  if (wide && !f.read_at(0, h, 64)) return notEngine + "it is no ELF executable";
  Order order{h[5] == ELFDATA2MSB};
  // e_phoff, e_phentsize and e_phnum, and in each program header p_type,
  // p_offset, p_filesz and p_align.
  uint64_t phOff = wide ? order.get(h + 0x20, 8) : order.get(h + 0x1C, 4);
  uint64_t phSize = order.get(h + (wide ? 0x36 : 0x2A), 2);
  uint64_t phCount = order.get(h + (wide ? 0x38 : 0x2C), 2);
  uint64_t phMin = wide ? 56 : 32;
  if (phCount == 0 || phCount > MAX_PROGRAM_HEADERS || phSize < phMin)
    return notEngine + "it carries no engine mark";
  if (phOff > f.size) return notEngine + "its program headers lie outside the file";
  // Every segment must lie inside the file: an engine cut short (a copy
  // that stopped) would carry its mark and still not run.
  bool marked = false;
  for (uint64_t k = 0; k < phCount; k++) {
    uint8_t ph[56];
    if (!f.read_at(phOff + k * phSize, ph, phMin)) return notEngine + "its program headers lie outside the file";
    uint64_t type = order.get(ph, 4);
    uint64_t offset = wide ? order.get(ph + 8, 8) : order.get(ph + 4, 4);
    uint64_t size = wide ? order.get(ph + 32, 8) : order.get(ph + 16, 4);
    uint64_t align = wide ? order.get(ph + 48, 8) : order.get(ph + 28, 4);
    if (offset > f.size || size > f.size - offset) return path + ": the engine is cut short: its image reaches past the end of the file";
    if (type != PT_NOTE || size > MAX_NOTE_SEGMENT || marked) continue;
    std::vector<uint8_t> seg(size);
    if (!f.read_at(offset, seg.data(), size)) return path + ": cannot read the engine";
    uint32_t layout = 0;
    if (find_note(seg, align == 8 ? 8 : 4, order, &layout)) {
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
