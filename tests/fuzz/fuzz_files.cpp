// Fuzz targets over files that come from outside and are read whole by one
// reader: a whole update file through `parvane-build inspect`, the engine's
// journal of temporary files through the reader the next run calls, and a
// would-be engine through the builder's check of the engine's mark. See
// fuzz_targets.h for the properties.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "builder/checks/engine.h"
#include "console/console.h"
#include "builder/inspect/inspect.h"
#include "engine_runner.h"
#include "fuzz_targets.h"
#include "harness.h"
#include "platform/os2.h"
#include "seed_tree.h"
#include "update/dir_sync.h"
#include "update/leftovers.h"

namespace hardening {

namespace {

// The scratch directories of this process: jail/work is the installation,
// jail/file the file read.
struct FileScratch {
  harness::TempDir dir;
  std::string jail, work, file;
  FileScratch() : jail(dir.path()), work(jail + "/work"), file(jail + "/file") { mkdir(work.c_str(), 0700); }
};
FileScratch& file_scratch() {
  prefer_memory_tmpdir();
  static FileScratch s;
  return s;
}

bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < size;) {
    ssize_t w = write(fd, data + at, size - at);
    ok = w > 0;
    at += ok ? size_t(w) : 0;
  }
  return close(fd) == 0 && ok;
}

// The journal's layout (docs/journal.md): an 8-byte magic, then records of
// 276 bytes, each a kind, 3 bytes, the device and inode of the file it names
// (64 bits each), and two names of 128 bytes.
constexpr size_t JOURNAL_MAGIC_SIZE = 8;
constexpr size_t JOURNAL_RECORD_SIZE = 4 + 8 + 8 + 128 + 128;

}  // namespace

std::string fuzz_inspect_one(const uint8_t* data, size_t size) {
  FileScratch& s = file_scratch();
  if (!write_input(s.file, data, size)) return "cannot write the update";
  builder::InspectedUpdate listed, kept;
  std::vector<uint8_t> stream;
  std::string error, keptError;
  bool read = builder::inspect_update(s.file, &listed, nullptr, &error);
  bool keptRead = builder::inspect_update(s.file, &kept, &stream, &keptError);
  if (read != keptRead || error != keptError)
    return "inspect reads differently with the stream kept: \"" + error + "\", kept: \"" + keptError + "\"";
  if (!read) return error.empty() ? "inspect failed without saying why" : "";
  if (stream.size() != listed.decompressedSize) return "the kept stream is not N bytes";
  if (listed.entries.size() != listed.header.entryCount) return "inspect listed another number of entries";
  // The listings are made of whatever the file holds.
  if (builder::inspect_text(listed).empty() || builder::inspect_json(listed).empty()) return "an empty listing";
  return "";
}

std::string fuzz_journal_one(const uint8_t* data, size_t size) {
  FileScratch& s = file_scratch();
  clear_dir(s.work);
  lay_seed_tree(s.work);
  // A record whose second byte is not 0 names the device and inode of a seed
  // file (that byte picks which), so records reach files that are there.
  std::vector<uint8_t> journal(data, data + size);
  std::vector<struct stat> files;
  harness::for_each_entry(s.work, [&](const std::string&, const struct stat& st) { files.push_back(st); });
  for (size_t at = JOURNAL_MAGIC_SIZE; at + JOURNAL_RECORD_SIZE <= journal.size() && !files.empty();
       at += JOURNAL_RECORD_SIZE) {
    uint8_t* r = journal.data() + at;
    if (r[1] == 0) continue;
    const struct stat& st = files[r[1] % files.size()];
    for (int i = 0; i < 8; i++) {
      r[4 + i] = uint8_t(uint64_t(st.st_dev) >> (8 * i));
      r[12 + i] = uint8_t(uint64_t(st.st_ino) >> (8 * i));
    }
  }
  if (!write_input(s.work + "/_PARVANE.JNL", journal.data(), journal.size())) return "cannot write the journal";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(s.work.c_str()) != 0) return "cannot enter the installation";
  int fdBefore = lowest_free_fd();
  platform_forget_directories();
  // The reader says on the console what it leaves alone, in the engine's
  // own texts.
  static const bool messages = message_table_load();
  if (!messages) return "cannot load the message table";
  // As a run calls them: the reader before the apply pass, then the end of
  // the pass, which lets go of the files its deletions held.
  leftovers_remove();
  dir_sync_pending();
  leftovers_done();
  DosReleaseReplaced();
  platform_forget_directories();
  int fdAfter = lowest_free_fd();
  if (chdir(cwd) != 0) return "cannot go back";
  if (fdAfter != fdBefore) return "the reader left a handle open";
  if (dir_listing(s.jail) != std::set<std::string>{"file", "work"} &&
      dir_listing(s.jail) != std::set<std::string>{"work"})
    return "a file outside the installation changed";
  return "";
}

std::string fuzz_engine_mark_one(const uint8_t* data, size_t size) {
  FileScratch& s = file_scratch();
  if (!write_input(s.file, data, size)) return "cannot write the file";
  std::string first = builder::engine_problem(s.file);
  if (builder::engine_problem(s.file) != first) return "the check says two things of one file";
  return "";
}

}  // namespace hardening
