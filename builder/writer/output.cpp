// The output's checks, the part files and their removal on a signal.
#include "builder/writer/output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "builder/io/files.h"

namespace builder {

const char* const STANDARD_OUTPUT = "-";

namespace {

// The names of the part files that exist, for the signal handler: it may
// only read them and call unlink, so the table is fixed and each slot is
// one atomic pointer to a name that its PartFile keeps alive.
std::atomic<const char*> partNames[PartFile::PART_FILES_MAX];

// The directory a build made for its updates, for the signal handler, as
// the part files' names.
std::atomic<const char*> madeDirectory{nullptr};

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Part files being made, and whether the handler has begun: a thread that
// makes one counts itself in, then looks at ending; the handler sets ending,
// then waits for the count to fall to 0. Either the handler sees the file's
// name once it exists, or the thread sees ending and makes no file.
std::atomic<int> making{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

extern "C" void remove_part_files(int sig) {
  ending.store(true);
  while (making.load() > 0) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  for (std::atomic<const char*>& slot : partNames)
    if (const char* p = slot.load()) unlink(p);
  if (const char* d = madeDirectory.load()) rmdir(d);
  signal(sig, SIG_DFL);
  raise(sig);
}

sigset_t cleanup_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CLEANUP_SIGNALS) sigaddset(&set, sig);
  return set;
}

std::string os_reason() { return std::strerror(errno); }

}  // namespace

bool is_null_device(const std::string& path) {
  struct stat st;
  return path == "/dev/null" && lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::string output_problem(const std::string& path, bool force) {
  if (is_null_device(path)) return "";
  if (path == STANDARD_OUTPUT) {
    if (!force && isatty(1)) return "standard output is a terminal; redirect it, or give -f to write there anyway";
    return "";
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return path + ": is a directory";
  if (S_ISLNK(st.st_mode)) return path + ": is a symbolic link, which an update never replaces";
  if (!S_ISREG(st.st_mode)) return path + ": is not a regular file, which an update never replaces";
  if (!force) return path + ": exists; give -f to replace it";
  return "";
}

void install_part_file_cleanup() {
  for (int sig : CLEANUP_SIGNALS) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_part_files;
    sigfillset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

std::string part_prefix(const std::string& output) {
  // Nothing can be made beside a device: its part file, like standard
  // output's, is a temporary file.
  if (output != STANDARD_OUTPUT && !is_null_device(output)) return output + ".part";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/parvane-build.part";
}

MakingPartFile::MakingPartFile() {
  sigset_t set = cleanup_signals();
  pthread_sigmask(SIG_BLOCK, &set, &before);
  making.fetch_add(1);
  if (ending.load()) {
    // The handler runs on another thread and the program is about to end.
    making.fetch_sub(1);
    for (;;) pause();
  }
}

MakingPartFile::~MakingPartFile() {
  making.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

MadeDirectory::~MadeDirectory() {
  if (live) {
    madeDirectory.store(nullptr);
    rmdir(name.c_str());
  }
}

bool MadeDirectory::make(const std::string& path, std::string* error) {
  name = path;
  // Made under the guard, so that the handler sees the name exactly while
  // the directory is ours: from before it exists, and never for one that
  // was there already.
  MakingPartFile guard;
  madeDirectory.store(name.c_str());
  if (mkdir(name.c_str(), 0777) != 0) {
    madeDirectory.store(nullptr);
    *error = path + ": cannot make the directory: " + os_reason();
    return false;
  }
  live = true;
  return true;
}

void MadeDirectory::keep() {
  madeDirectory.store(nullptr);
  live = false;
}

PartFile::~PartFile() { remove(); }

bool PartFile::create(const std::string& prefix, std::string* error) {
  remove();
  for (size_t k = 0; k < PART_FILES_MAX; k++) {
    const char* expected = nullptr;
    // Claimed with a placeholder until the name is known.
    if (partNames[k].compare_exchange_strong(expected, "")) {
      slot = k;
      break;
    }
  }
  if (slot == PART_FILES_MAX) {
    *error = "too many updates at once";
    return false;
  }
  // The name is known to the signal handler before the file exists, so a
  // signal at any moment leaves nothing behind; O_EXCL makes a name that
  // exists (or a planted link) a reason to try another, never to open it.
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  MakingPartFile guard;
  for (int attempt = 0; attempt < 100; attempt++) {
    uint8_t random[6];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) break;
    name = prefix;
    for (uint8_t r : random) name += LETTERS[r % (sizeof LETTERS - 1)];
    partNames[slot].store(name.c_str());
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      live = true;
      return true;
    }
    partNames[slot].store("");
    if (errno != EEXIST) break;
  }
  *error = "cannot create " + name + ": " + os_reason();
  partNames[slot].store(nullptr);
  slot = PART_FILES_MAX;
  return false;
}

void PartFile::remove() {
  if (live) unlink(name.c_str());
  live = false;
  if (slot != PART_FILES_MAX) partNames[slot].store(nullptr);
  slot = PART_FILES_MAX;
}

bool PartFile::place(const std::string& target, bool force, std::string* error) {
  if (force) {
    if (std::string p = output_problem(target, true); !p.empty()) {
      *error = p;
      return false;
    }
    if (rename(name.c_str(), target.c_str()) != 0) {
      *error = target + ": cannot write: " + os_reason();
      return false;
    }
  } else if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // File systems without the no-replace rename: a hard link fails as well
    // when the name is taken.
    if ((errno != EINVAL && errno != ENOSYS) || link(name.c_str(), target.c_str()) != 0) {
      *error = target + (errno == EEXIST ? std::string(": exists now (made while the update was built); give -f to replace it")
                                         : ": cannot write: " + os_reason());
      return false;
    }
    unlink(name.c_str());
  }
  live = false;
  remove();
  return true;
}

bool PartFile::copy_to_standard_output(std::string* error) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": cannot read: " + os_reason();
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  ssize_t r = 0;
  for (uint64_t at = 0;; at += uint64_t(r)) {
    r = read_at(fd, at, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    if (r < 0) {
      *error = name + ": cannot read: " + os_reason();
      ok = false;
      break;
    }
    if (r == 0) break;
    if (!write_all(1, buf.data(), size_t(r))) {
      *error = "cannot write to standard output: " + os_reason();
      ok = false;
      break;
    }
  }
  close(fd);
  remove();
  return ok;
}

}  // namespace builder
