// The targets and how an engine's ELF header names one. The machines are
// ELF's e_machine numbers; an ARM program for the hard-float ABI, which
// armhf is, says so in e_flags (EF_ARM_ABI_FLOAT_HARD).
#include "builder/checks/target.h"

#include <fcntl.h>
#include <unistd.h>

#include "builder/io/files.h"
#include "package/elf.h"

namespace builder {

namespace {

constexpr uint16_t EM_386_ = 3, EM_ARM_ = 40, EM_X86_64_ = 62, EM_AARCH64_ = 183;
constexpr uint32_t EF_ARM_ABI_FLOAT_HARD_ = 0x400;

struct Target {
  const char* name;
  unsigned bits;
  uint16_t machine;
};
// Every target runs little-endian.
constexpr Target TARGETS[] = {
    {"linux-x86_64", 64, EM_X86_64_},
    {"linux-arm64", 64, EM_AARCH64_},
    {"linux-armhf", 32, EM_ARM_},
    {"linux-i386", 32, EM_386_},
};

constexpr const char* NATIVE =
#if defined(__x86_64__)
    "linux-x86_64";
#elif defined(__aarch64__)
    "linux-arm64";
#elif defined(__arm__)
    "linux-armhf";
#elif defined(__i386__)
    "linux-i386";
#else
    "";
#endif

}  // namespace

const std::vector<std::string>& target_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    if (*NATIVE) v.push_back(NATIVE);
    for (const Target& t : TARGETS)
      if (t.name != std::string(NATIVE)) v.push_back(t.name);
    return v;
  }();
  return names;
}

const std::string& native_target() {
  static const std::string native = NATIVE;
  return native;
}

std::string elf_target(unsigned bits, bool littleEndian, uint16_t machine, uint32_t flags) {
  if (!littleEndian) return "";
  if (machine == EM_ARM_ && !(flags & EF_ARM_ABI_FLOAT_HARD_)) return "";
  for (const Target& t : TARGETS)
    if (t.machine == machine && t.bits == bits) return t.name;
  return "";
}

std::string engine_target(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  uint8_t h[64];
  ElfForm form;
  const bool read = read_at(fd, 0, h, sizeof h) == ssize_t(sizeof h);
  close(fd);
  if (!read || !elf_form(h, &form)) return "";
  // e_machine lies at 18 in both classes, e_flags behind the three offsets.
  const uint16_t machine = uint16_t(get_ordered(h + 18, 2, form.big));
  const uint32_t flags = uint32_t(get_ordered(h + (form.wide ? 0x30 : 0x24), 4, form.big));
  return elf_target(form.wide ? 64 : 32, !form.big, machine, flags);
}

std::string engine_file_name(const std::string& target) {
  return target == native_target() ? "parvane-engine" : "parvane-engine-" + target;
}

}  // namespace builder
