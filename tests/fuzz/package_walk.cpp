// The package walk: the engine's order of reading, without acting on it.
// Unlike the engine's walker (package/entries.h) it goes on past a record
// whose names lack their NUL, so that every name a damaged package holds
// counts among the names that a run may change.
#include "package_walk.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "engine_runner.h"
#include "harness.h"
#include "lh5/stream.h"
#include "package/container.h"

namespace hardening {

namespace {

void add_name(PackageWalk* walk, const char* field) {
  if (field[0] == '\\' || field[0] == '/') walk->rooted = true;
  std::string n = normal_name(field);
  if (!n.empty()) walk->names.push_back(n);
}

void walk_stream(int fd, PackageWalk* walk) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size > off_t(UINT32_MAX)) return;
  auto readAt = [fd](uint64_t offset, uint8_t* buffer, uint32_t count) {
    return pread(fd, buffer, count, off_t(offset)) == ssize_t(count);
  };
  PackageLocation where;
  if (package_locate(uint64_t(st.st_size), readAt, &where) != PACKAGE_FOUND) return;
  if (lseek(fd, off_t(where.start), SEEK_SET) != off_t(where.start)) return;

  stream_open_file(HFILE(fd));
  uint8_t bytes[ENTRY_RECORD_SIZE];
  stream_read(bytes, PACKAGE_HEADER_SIZE);
  if (stream_failed()) return;
  package_header_parse(bytes, &walk->header);
  walk->located = true;
  for (uint32_t i = 0; i < walk->header.entryCount; i++) {
    if (stream_size() - stream_position() < ENTRY_RECORD_SIZE) return;
    stream_read(bytes, ENTRY_RECORD_SIZE);
    if (stream_failed()) return;
    EntryRecord e;
    entry_record_parse(bytes, &e);
    // Fields without their NUL stop the engine; they are cut here only so
    // that they can be read as names.
    e.oldName[NAME_FIELD_SIZE - 1] = e.backupName[NAME_FIELD_SIZE - 1] =
        e.newName[NAME_FIELD_SIZE - 1] = 0;
    walk->entries.push_back(e);
    add_name(walk, e.oldName);
    add_name(walk, e.backupName);
    add_name(walk, e.newName);
    if (e.entryEnd < stream_position() || e.entryEnd > stream_size()) return;
    if (!stream_skip_whole(e.entryEnd)) return;
  }
  walk->complete = stream_skip_whole(stream_size());
}

}  // namespace

PackageWalk package_walk(const std::string& update) {
  PackageWalk walk;
  int fd = open(update.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return walk;
  walk_stream(fd, &walk);
  close(fd);
  return walk;
}

std::string check_run(int code, const std::string& console,
                      const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& after, const PackageWalk& walk) {
  // 0 and 1 (some entries failed) applied the package; the others stopped.
  if (code != 0 && code != 1 && code != -1 && code != -2 && code != -3) return "exit code " + std::to_string(code);
  for (const auto& [path, content] : after)
    if (strncasecmp(path.c_str(), "_UPDTEMP.", 9) == 0) return "left a temporary file " + path;
  if (code != 0 && code != 1) {
    if (after != before) return "a run with exit code " + std::to_string(code) + " changed files";
    std::string stop = std::string(harness::MESSAGES[MSG_CANNOT_OPEN]) + " ";
    if (code == -1 && (console.size() < stop.size() ||
                       console.compare(console.size() - stop.size(), stop.size(), stop) != 0))
      return "an unreadable package did not end with \"Unable to Open Update File\"";
    return "";
  }
  if (!walk.complete) return "a package that does not decode to its end was applied";
  std::set<std::string> paths;
  for (const auto& [p, c] : before) paths.insert(p);
  for (const auto& [p, c] : after) paths.insert(p);
  for (const std::string& p : paths) {
    auto b = before.find(p);
    auto a = after.find(p);
    if (b != before.end() && a != after.end() && b->second == a->second) continue;
    bool named = false;
    for (const std::string& n : walk.names) named = named || path_is_name(p, n);
    if (!named) return "changed " + p + ", which the package does not name";
  }
  return "";
}

}  // namespace hardening
