// The floor of a durable apply on threads: every file of an update written
// with the guarantees the engine gives each file it replaces, and nothing
// else (no package, no decoding, no digests, no journal):
//
//   - the new version goes to an unnamed temporary file (O_TMPFILE) in the
//     target's own directory, with the source's mode and times;
//   - fsync of the temporary;
//   - linkat to a temporary name beside the target, then rename over it;
//   - each directory changed flushed once (fsync) at the end.
//
//   apply_floor [--threads N] SOURCE_DIR DEST_DIR WRITE_LIST [DELETE_LIST]
//
// WRITE_LIST names the files below SOURCE_DIR, one a line, to be put at the
// same path below DEST_DIR (directories missing there are made first);
// DELETE_LIST names files below DEST_DIR to remove. The files are taken by N
// worker threads (default 8) in the list's order; the directory flushes are
// shared among the same threads. Built with the project (bench/CMakeLists.txt)
// and run by bench/apply_bench.sh and bench/trees_bench.sh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> read_list(const char* path) {
  std::vector<std::string> names;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    while (line.size() > 2 && line.compare(0, 2, "./") == 0) line.erase(0, 2);
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// ROOT/NAME, or ROOT for an empty NAME.
std::string join(const std::string& root, const std::string& name) {
  std::string path = root;
  if (!name.empty()) {
    path += '/';
    path += name;
  }
  return path;
}

std::atomic<bool> failed{false};

void fail(const std::string& what) {
  std::fprintf(stderr, "apply_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  failed = true;
}

// Writes one file durably; false on any error (reported).
bool put(const std::string& src_root, const std::string& dst_root, const std::string& name, unsigned index,
         std::vector<char>& buf) {
  std::string from = join(src_root, name);
  std::string dir = join(dst_root, parent_of(name));
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(from), false;
  struct stat st {};
  if (fstat(in, &st) != 0) return fail(from), close(in), false;
  int out = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return fail(dir + " (O_TMPFILE)"), close(in), false;
  bool ok = true;
  for (ssize_t r; ok && (r = read(in, buf.data(), buf.size())) != 0;) {
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false, fail(from);
      break;
    }
    for (ssize_t done = 0; done < r;) {
      ssize_t w = write(out, buf.data() + done, size_t(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false, fail(join(dst_root, name));
        break;
      }
      done += w;
    }
  }
  close(in);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok && fchmod(out, st.st_mode & 07777) != 0) ok = false, fail(name);
  if (ok && futimens(out, times) != 0) ok = false, fail(name);
  if (ok && fsync(out) != 0) ok = false, fail(name);
  std::string proc = "/proc/self/fd/" + std::to_string(out);
  std::string tmp = join(dir, ".apply-floor." + std::to_string(index));
  if (ok && linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) ok = false, fail(tmp);
  close(out);
  std::string target = join(dst_root, name);
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false, fail(target), unlink(tmp.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 8;
  int a = 1;
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) threads = unsigned(std::atoi(argv[2])), a = 3;
  if (argc - a < 3 || argc - a > 4 || threads == 0) {
    std::fprintf(stderr, "usage: apply_floor [--threads N] SOURCE_DIR DEST_DIR WRITE_LIST [DELETE_LIST]\n");
    return 2;
  }
  const std::string src = argv[a], dst = argv[a + 1];
  const auto writes = read_list(argv[a + 2]);
  const auto deletes = argc - a == 4 ? read_list(argv[a + 3]) : std::vector<std::string>();

  // The directories changed; the missing ones are made here, parents first.
  std::set<std::string> dirs;
  for (const auto* list : {&writes, &deletes}) {
    for (const auto& name : *list) {
      for (std::string d = parent_of(name);; d = parent_of(d)) {
        if (!dirs.insert(d).second || d.empty()) break;
      }
    }
  }
  for (const auto& d : dirs) {  // a set: each parent before its children
    if (d.empty()) continue;
    std::string path = join(dst, d);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(path), 1;
  }
  for (const auto& name : deletes) {
    std::string path = join(dst, name);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path), 1;
  }

  std::atomic<size_t> next{0};
  std::vector<std::string> dir_list(dirs.begin(), dirs.end());
  std::atomic<size_t> next_dir{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      std::vector<char> buf(1 << 20);
      for (size_t k; (k = next++) < writes.size() && !failed;) put(src, dst, writes[k], unsigned(k), buf);
    });
  }
  for (auto& t : pool) t.join();
  pool.clear();
  for (unsigned t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      for (size_t k; (k = next_dir++) < dir_list.size() && !failed;) {
        std::string path = join(dst, dir_list[k]);
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) fail(path);
        if (fd >= 0) close(fd);
      }
    });
  }
  for (auto& t : pool) t.join();
  return failed ? 1 : 0;
}
