// In-process runs of the engine for the damage sweeps and the fuzz targets.
#include "engine_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/run.h"
#include "lh5/encoder.h"
#include "lh5/stream.h"
#include "package/extension.h"
#include "package/records.h"
#include "platform/os2.h"

namespace hardening {

namespace {

// Takes over dirFd: fdopendir adopts it and closedir releases it, and when fdopendir fails it is
// closed here, so callers must not close it again. Errors on single entries are passed over, so
// whatever cannot be removed stays. Each level of the recursion holds a descriptor open.
void remove_below(int dirFd) {
  DIR* d = fdopendir(dirFd);
  if (d == nullptr) {
    close(dirFd);
    return;
  }
  while (dirent* e = readdir(d)) {
    // Following ".." would empty the parent as well.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // A symbolic link is judged as the link itself and unlinked below; the directory it points to
    // is not entered.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A directory the run left without permissions is still emptied.
      fchmodat(dirfd(d), e->d_name, 0700, 0);
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) remove_below(sub);
      unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
    } else {
      unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

// A write may take fewer bytes than asked, so this goes on from where it stopped. On false, a
// first part of the data may already be in the file.
bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t w = write(fd, p, size);
    if (w <= 0) return false;
    p += w;
    size -= size_t(w);
  }
  return true;
}

}  // namespace

EngineRunner::EngineRunner() {
  consoleFd = open((scratch / "console").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  keyboardFd = open((scratch / "keyboard").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string line = std::string(PASSWORD) + "\n";
  if (consoleFd < 0 || keyboardFd < 0 || !write_all(keyboardFd, line.data(), line.size()))
    throw std::runtime_error("cannot make the runner's files");
}

EngineRunner::~EngineRunner() {
  close(consoleFd);
  close(keyboardFd);
}

// Changes the working directory and the platform settings, which belong to the whole process, so
// two runs must not overlap. update is handed over after the chdir, so a relative path would be
// taken from dir.
int EngineRunner::run(const std::string& update, const std::string& dir, std::string* console) {
  // ftruncate leaves the file offset where it was, so without the seek the next write would leave
  // a gap of zeros in front. The keyboard file is only rewound, since its line stays the same.
  if (ftruncate(consoleFd, 0) != 0 || lseek(consoleFd, 0, SEEK_SET) != 0 ||
      lseek(keyboardFd, 0, SEEK_SET) != 0)
    throw std::runtime_error("cannot reset the runner's files");
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd failed");
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("cannot enter " + dir);
  platform_set_module_path(update.c_str());
  platform_set_console_fd(consoleFd);
  platform_set_keyboard_fd(keyboardFd);
  int code = run_update();
  // The settings are cleared before the chdir back, which may throw.
  platform_set_keyboard_fd(-1);
  platform_set_console_fd(-1);
  platform_set_module_path(nullptr);
  if (chdir(cwd) != 0) throw std::runtime_error("cannot go back to " + std::string(cwd));
  if (console != nullptr) {
    // The offset at the end is the length of the capture. pread then reads from 0 whatever the
    // offset, and a silent run gives an empty string.
    off_t size = lseek(consoleFd, 0, SEEK_END);
    console->assign(size_t(size > 0 ? size : 0), '\0');
    if (size > 0 && pread(consoleFd, console->data(), console->size(), 0) != size)
      throw std::runtime_error("cannot read the console capture");
  }
  return code;
}

// ELFCLASS64, little-endian, an executable for x86-64 with one PT_LOAD of
// these 120 bytes (p_offset 0, p_filesz 120) and no section headers.
const uint8_t IMAGE[IMAGE_SIZE] = {
    0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // e_ident
    2, 0, 62, 0, 1, 0, 0, 0,                                  // e_type, e_machine, e_version
    0x78, 0, 0x40, 0, 0, 0, 0, 0,                             // e_entry
    64, 0, 0, 0, 0, 0, 0, 0,                                  // e_phoff
    0, 0, 0, 0, 0, 0, 0, 0,                                   // e_shoff
    0, 0, 0, 0, 64, 0, 56, 0,                                 // e_flags, e_ehsize, e_phentsize
    1, 0, 0, 0, 0, 0, 0, 0,                                   // e_phnum, e_shentsize, e_shnum, e_shstrndx
    1, 0, 0, 0, 5, 0, 0, 0,                                   // p_type PT_LOAD, p_flags R X
    0, 0, 0, 0, 0, 0, 0, 0,                                   // p_offset
    0, 0, 0x40, 0, 0, 0, 0, 0,                                // p_vaddr
    0, 0, 0x40, 0, 0, 0, 0, 0,                                // p_paddr
    120, 0, 0, 0, 0, 0, 0, 0,                                 // p_filesz
    120, 0, 0, 0, 0, 0, 0, 0,                                 // p_memsz
    0, 0x10, 0, 0, 0, 0, 0, 0,                                // p_align
};

bool write_update(const std::string& path, const uint8_t* part, size_t size, bool digestBlock) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  bool ok = write_all(fd, IMAGE, sizeof IMAGE);
  if (digestBlock) {
    // The digest covers the image, the block's first 16 bytes, then the part.
    uint8_t block[DIGEST_BLOCK_SIZE];
    // The fields have to be filled in before hashing, because the digest covers them; it is then
    // stored right behind the covered bytes, outside its own input.
    digest_block_fields(block);
    Sha256State s;
    sha256_init(&s);
    sha256_update(&s, IMAGE, sizeof IMAGE);
    sha256_update(&s, block, DIGEST_BLOCK_COVERED);
    sha256_update(&s, part, size);
    sha256_final(&s, block + DIGEST_BLOCK_COVERED);
    ok = ok && write_all(fd, block, sizeof block);
  }
  ok = ok && write_all(fd, part, size);
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  return close(fd) == 0 && ok;
}

// With 100 packed bytes the header takes offsets 0 to 7, the data 8 to 107, and the trailer starts
// at 108. Both sizes must fit in 32 bits.
std::vector<uint8_t> package_part(const std::vector<uint8_t>& stream, int level) {
  std::vector<uint8_t> packed = lh5_compress(stream.data(), stream.size(), level);
  std::vector<uint8_t> part(8 + packed.size() + PACKAGE_TRAILER_SIZE);
  put_le32(part.data(), uint32_t(packed.size()));
  put_le32(part.data() + 4, uint32_t(stream.size()));
  // An empty vector may give a null pointer, which memcpy must not get even for 0 bytes.
  if (!packed.empty()) std::memcpy(part.data() + 8, packed.data(), packed.size());
  put_le32(part.data() + 8 + packed.size(), uint32_t(packed.size()));
  return part;
}

// The header's space is reserved first and filled in last, when T is known. An empty stream makes
// no block, so T and N are both 0.
std::vector<uint8_t> package_part_literal(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> part(STREAM_HEADER_SIZE);
  uint64_t bits = 0;
  unsigned count = 0;
  // Appends the low n bits of v, highest bit first; v must fit in n bits. Fewer than 8 bits wait
  // between calls. From an empty buffer, put(5, 0) and put(5, 10) make 0000001010: the byte 2 goes
  // out and the bits 10 wait.
  auto put = [&](unsigned n, uint32_t v) {
    bits = bits << n | v;
    count += n;
    while (count >= 8) {
      count -= 8;
      part.push_back(uint8_t(bits >> count));
    }
  };
  // Each block: its size; the code-length code in the one-symbol form of
  // symbol 10, so each of the 256 literal lengths that follow is 8 and takes
  // no bits; the distance code in the one-symbol form; then the bytes.
  constexpr size_t BLOCK = 65535;
  // The size field has 16 bits, hence the limit: 70000 bytes become blocks of 65535 and 4465.
  for (size_t at = 0; at < stream.size(); at += BLOCK) {
    size_t n = stream.size() - at < BLOCK ? stream.size() - at : BLOCK;
    put(16, uint32_t(n));
    put(5, 0);
    // LH5 codes a length L as symbol L + 2, the symbols below 3 being runs of zeros, so 10 stands
    // for length 8.
    put(5, 10);
    // 256 codes of 8 bits fill the code exactly, and the match symbols from 256 up get none, so
    // the distance code is never used.
    put(9, 256);
    put(4, 0);
    put(4, 0);
    for (size_t i = 0; i < n; i++) put(8, stream[at + i]);
  }
  // Zeros fill the last byte, or its bits would be lost. One input byte takes 43 + 8 = 51 bits,
  // padded to 7 bytes.
  if (count > 0) put(8 - count, 0);
  // T is taken after the padding and before the trailer, which it does not count.
  uint32_t t = uint32_t(part.size() - STREAM_HEADER_SIZE);
  put_le32(part.data(), t);
  put_le32(part.data() + 4, uint32_t(stream.size()));
  part.resize(part.size() + PACKAGE_TRAILER_SIZE);
  put_le32(part.data() + part.size() - PACKAGE_TRAILER_SIZE, t);
  return part;
}

// Call this before making the scratch directories it is meant to move. An empty TMPDIR counts as
// unset.
void prefer_memory_tmpdir() {
  const char* base = getenv("TMPDIR");
  if (base == nullptr || *base == 0) {
    if (access("/dev/shm", W_OK | X_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  }
}

// A directory that cannot be opened gives the same empty set as an empty one.
std::set<std::string> dir_listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

void clear_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // remove_below closes fd.
  if (fd >= 0) remove_below(fd);
}

// POSIX open returns the lowest unused number: with 0 to 4 in use this gives 5, and 6 once
// something has kept 5. It returns -1 when the open fails.
int lowest_free_fd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

// "\A\.\B/" becomes "A/B". A ".." component is kept as it stands, and a name of separators alone
// gives an empty string.
std::string normal_name(const char* name) {
  std::string out;
  for (const char* c = name; *c;) {
    const char* end = c;
    while (*end && *end != '\\' && *end != '/') end++;
    std::string part(c, size_t(end - c));
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    // Steps over the separator, but stays on the terminating 0 so that the loop ends there.
    c = *end ? end + 1 : end;
  }
  return out;
}

// Compares name with the end of path: "DIR/readme.txt" matches "README.TXT" from offset 4. name
// should be in the form normal_name gives, as only path loses its trailing separators here.
bool path_is_name(const std::string& path, const std::string& name) {
  // Without this an empty name would match a path made of nothing but separators.
  if (name.empty()) return false;
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.size() < name.size()) return false;
  size_t start = p.size() - name.size();
  // The match has to start at a component, so "XREADME.TXT" is not "README.TXT".
  if (start > 0 && p[start - 1] != '/') return false;
  return strcasecmp(p.c_str() + start, name.c_str()) == 0;
}

}  // namespace hardening
