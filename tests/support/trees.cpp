// Test support for whole trees.
#include "trees.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace trees {

namespace {

// Builds directory trees on disk and reads back their times; a failed system call here throws,
// which ends the test. write_tree takes its layout in path order and has this function make the
// parents one prefix at a time, so "/a/b" makes "/a", then "/a/b". An existing prefix is accepted,
// and the search starts at index 1 so that a leading slash gives no empty prefix.
void make_dirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + part);
    if (slash == std::string::npos) return;
  }
}

}  // namespace

void set_mtime(const std::string& path, int64_t mtime) {
  struct timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + path);
}

void write_tree(const std::string& root, const Layout& layout, int64_t mtime) {
  for (const auto& [path, content] : layout) {
    std::string full = root + "/" + path;
    if (!path.empty() && path.back() == '/') {
      make_dirs(full.substr(0, full.size() - 1));
      continue;
    }
    size_t slash = full.rfind('/');
    make_dirs(full.substr(0, slash));
    harness::write_file(full, content);
    // Stamped after the write, which would itself set the time to now.
    set_mtime(full, mtime);
  }
}

void copy_tree(const std::string& src, const std::string& dst) {
  // cp puts the copy inside dst when that directory already exists, so dst must not exist yet.
  harness::RunResult r = harness::run_command({"/bin/cp", "-a", src, dst}, "/");
  if (r.status != 0) throw std::runtime_error("cp -a " + src + " " + dst + ": " + r.err);
}

std::map<std::string, int64_t> file_times(const std::string& root) {
  std::map<std::string, int64_t> out;
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
    // Whole seconds only, which matches the zero nanoseconds set_mtime writes.
    if (S_ISREG(st.st_mode)) out[rel] = st.st_mtim.tv_sec;
  });
  return out;
}

std::string builder_path() { return std::string(PARVANE_BIN_DIR) + "/parvane-build"; }

}  // namespace trees
