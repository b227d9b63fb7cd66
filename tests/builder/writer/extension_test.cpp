// Real trees through the extension of the format: parvane-build makes an
// update by default with the package digest, strong file digests, symbolic
// links, modes and exact times; the update, run in a copy of OLD under
// another time zone, must leave a tree equal to NEW in every byte, link,
// mode and modification time to the nanosecond (directories included). And
// what the extension refuses: a version that fools the 16-bit checksum, a
// write through a link. (Damage to the appended part: tests/hardening.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>

#include "builder/inspect/inspect.h"
#include "harness.h"
#include "package/extension.h"
#include "package/writer.h"
#include "patches.h"
#include "platform/os2.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;

namespace {

// Everything of a tree that an update must carry, by relative path.
struct Node {
  char kind;  // 'f' file, 'd' directory, 'l' link
  unsigned mode;
  int64_t seconds;
  long nanoseconds;
  std::string content;  // a file's bytes, a link's target
  bool operator==(const Node& o) const {
    return kind == o.kind && mode == o.mode && seconds == o.seconds && nanoseconds == o.nanoseconds &&
           content == o.content;
  }
};
std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << n.kind << " " << std::oct << n.mode << std::dec << " " << n.seconds << "." << n.nanoseconds
            << " [" << n.content.size() << " bytes]";
}

std::map<std::string, Node> snapshot(const std::string& root, bool withTop = true) {
  std::map<std::string, Node> out;
  auto add = [&](const std::string& rel, const struct stat& st) {
    Node n{S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f',
           S_ISLNK(st.st_mode) ? 0u : unsigned(st.st_mode & 07777), int64_t(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec, ""};
    std::string full = root + "/" + rel;
    if (n.kind == 'f') n.content = harness::read_file(full);
    if (n.kind == 'l') {
      char buf[4096];
      ssize_t len = readlink(full.c_str(), buf, sizeof buf);
      n.content.assign(buf, len > 0 ? size_t(len) : 0);
    }
    out[rel] = n;
  };
  harness::for_each_entry(root, add);
  struct stat st;
  if (withTop && lstat(root.c_str(), &st) == 0) add(".", st);
  out.erase(".");  // the top is compared on its own below
  if (withTop && lstat(root.c_str(), &st) == 0)
    out["."] = Node{'d', unsigned(st.st_mode & 07777), int64_t(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, ""};
  return out;
}

void set_time(const std::string& path, int64_t seconds, long nanoseconds) {
  struct timespec t[2] = {{0, UTIME_OMIT}, {time_t(seconds), nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets every entry below root (and root) to a time of its own, with
// nanoseconds, children first so a directory keeps its time.
void stamp_all(const std::string& root, int64_t base) {
  std::vector<std::string> paths;
  harness::for_each_entry(root, [&](const std::string& rel, const struct stat&) { paths.push_back(rel); });
  int64_t k = 0;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it, ++k)
    set_time(root + "/" + *it, base + 7 * k, long(123456789 + 1000 * k));
  set_time(root, base - 1, 999999999);
}

struct ScopedTz {
  explicit ScopedTz(const char* tz) { setenv("TZ", tz, 1); }
  ~ScopedTz() { unsetenv("TZ"); }
};

RunResult build(const TempDir& dir, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {trees::builder_path(), "--quiet", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {dir / "old", dir / "new", "-o", dir / "update"});
  return trees::run_command(argv, dir.path());
}

// Builds under buildZone (UTC unless told), applies under New York's time
// zone in a copy of OLD, and compares everything; then runs again, which
// must change nothing.
void round_trip(const TempDir& dir, const std::vector<std::string>& options = {}, const char* buildZone = "UTC") {
  {
    ScopedTz zone(buildZone);
    RunResult b = build(dir, options);
    ASSERT_EQ(b.status, 0) << b.err;
  }
  trees::copy_tree(dir / "old", dir / "install");
  auto expected = snapshot(dir / "new");
  // The installation's own directory keeps its mode: it is the user's.
  expected["."].mode = snapshot(dir / "install")["."].mode;
  ScopedTz ny("America/New_York");
  RunResult first = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err.find("Could not"), std::string::npos) << first.err;
  auto got = snapshot(dir / "install");
  EXPECT_EQ(got, expected);
  for (const auto& [path, node] : expected) {
    auto it = got.find(path);
    if (it == got.end()) ADD_FAILURE() << path << " missing";
    else if (!(it->second == node)) ADD_FAILURE() << path << ": " << it->second << " instead of " << node;
  }
  for (const auto& [path, node] : got)
    if (!expected.count(path)) ADD_FAILURE() << path << " should not be there";
  RunResult second = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(snapshot(dir / "install"), expected) << second.err;
}

void make_dirs(const TempDir& dir) {
  mkdir((dir / "old").c_str(), 0755);
  mkdir((dir / "new").c_str(), 0755);
}

TEST(Extension, LinksOfEveryKindRoundTrip) {
  TempDir dir;
  make_dirs(dir);
  trees::write_tree(dir / "old", {{"lib/libx.so.1.0", "library one"},
                                  {"lib/sub/", ""},
                                  {"becomes-file", "x"},
                                  {"doc/readme", "read me"},
                                  {"gone-link-dir/", ""}});
  // OLD's links: one that changes its target, one that becomes a file, one
  // that goes, one that stays.
  ASSERT_EQ(symlink("libx.so.1.0", (dir / "old/lib/libx.so.1").c_str()), 0);
  ASSERT_EQ(symlink("doc/readme", (dir / "old/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("lib", (dir / "old/stays").c_str()), 0);
  ASSERT_EQ(symlink("lib/sub", (dir / "old/goes").c_str()), 0);
  trees::write_tree(dir / "new", {{"lib/libx.so.2.0", "library two"},
                                  {"lib/sub/", ""},
                                  {"link-to-file", "now a file"},
                                  {"doc/readme", "read me"},
                                  {"gone-link-dir/", ""}});
  ASSERT_EQ(symlink("libx.so.2.0", (dir / "new/lib/libx.so.1").c_str()), 0);  // target changes
  ASSERT_EQ(symlink("/usr/share/doc", (dir / "new/absolute").c_str()), 0);
  ASSERT_EQ(symlink("no/such/file", (dir / "new/dangling").c_str()), 0);
  ASSERT_EQ(symlink("lib/sub", (dir / "new/to-dir").c_str()), 0);
  ASSERT_EQ(symlink("doc/readme", (dir / "new/becomes-file").c_str()), 0);  // a file becomes a link
  ASSERT_EQ(symlink("lib", (dir / "new/stays").c_str()), 0);
  ASSERT_EQ(symlink("doc", (dir / "new/gone-link-dir/inside").c_str()), 0);
  stamp_all(dir / "old", 1600000000);
  stamp_all(dir / "new", 1700000000);
  round_trip(dir);

  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  EXPECT_TRUE(u.digest.intact);
  std::string listing = builder::inspect_text(u);
  EXPECT_NE(listing.find("absolute: symbolic link -> /usr/share/doc"), std::string::npos) << listing;
  EXPECT_NE(listing.find("digest:   SHA-256 of the package, intact"), std::string::npos) << listing;
}

TEST(Extension, ModesAndModeOnlyChangesRoundTrip) {
  TempDir dir;
  make_dirs(dir);
  const std::string elf = std::string("\x7f" "ELF", 4) + "not really a program";
  trees::write_tree(dir / "old", {{"run.sh", "#!/bin/sh\necho hi\n"},
                                  {"tool", "plain text tool\n"},
                                  {"keep", "same contents\n"},
                                  {"lib.so", elf}});
  trees::write_tree(dir / "new", {{"run.sh", "#!/bin/sh\necho hello\n"},
                                  {"tool", "plain text tool, version 2\n"},
                                  {"keep", "same contents\n"},
                                  {"lib.so", elf + "!"},
                                  {"private/secret", "s"},
                                  {"script-without-hashbang", "echo run me\n"},
                                  {"closed/", ""}});
  chmod((dir / "new/run.sh").c_str(), 0750);
  chmod((dir / "new/tool").c_str(), 0755);         // executable without "#!"
  chmod((dir / "new/lib.so").c_str(), 0644);       // an ELF file that is no program
  chmod((dir / "new/keep").c_str(), 0600);         // a mode-only change
  chmod((dir / "new/script-without-hashbang").c_str(), 0755);
  chmod((dir / "new/private/secret").c_str(), 0400);
  chmod((dir / "new/private").c_str(), 0700);
  chmod((dir / "new/closed").c_str(), 0555);       // closed only after it is made
  chmod((dir / "new").c_str(), 0751);
  stamp_all(dir / "old", 1600000000);
  stamp_all(dir / "new", 1700000000);
  round_trip(dir);
}

// Only a file deep below changes, and the top keeps its time in both trees:
// the run's lock file comes and goes in the installation's own directory
// all the same, and the update gives that directory its time back.
TEST(Extension, TheTopKeepsItsTimeWhenOnlyAFileBelowChanges) {
  TempDir dir;
  make_dirs(dir);
  trees::write_tree(dir / "old", {{"lib/deep/file", "one"}, {"top.txt", "stays"}});
  trees::write_tree(dir / "new", {{"lib/deep/file", "two"}, {"top.txt", "stays"}});
  stamp_all(dir / "old", 1600000000);
  stamp_all(dir / "new", 1600000000);
  set_time(dir / "new/lib/deep/file", 1700000000, 5);
  set_time(dir / "new/lib/deep", 1700000000, 6);
  round_trip(dir);
}

// The vendor's root directory mode never reaches the installation's own
// directory, neither a wider one nor a narrower one; its time does.
TEST(Extension, TheInstallationDirectoryKeepsItsModeAndOwner) {
  for (const auto& [vendor, user] : std::vector<std::pair<unsigned, unsigned>>{{0777, 0750}, {0700, 0755}}) {
    TempDir dir;
    make_dirs(dir);
    trees::write_tree(dir / "old", {{"f", "one"}});
    trees::write_tree(dir / "new", {{"f", "two"}});
    chmod((dir / "new").c_str(), vendor);
    stamp_all(dir / "old", 1600000000);
    stamp_all(dir / "new", 1700000000);
    RunResult b = build(dir);
    ASSERT_EQ(b.status, 0) << b.err;
    trees::copy_tree(dir / "old", dir / "install");
    chmod((dir / "install").c_str(), user);
    struct stat before;
    ASSERT_EQ(stat((dir / "install").c_str(), &before), 0);
    RunResult r = harness::run_program(dir / "update", dir / "install");
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat after;
    ASSERT_EQ(stat((dir / "install").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, user) << std::oct << vendor;
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(snapshot(dir / "install")["."].seconds, snapshot(dir / "new")["."].seconds) << std::oct << vendor;
  }
}

// A directory of the installation that is a link leads outside it: every
// name below it is refused. The refusal is said once for each name, with
// the name: a stamp has no line of its own to name it.
TEST(Extension, RefusalsBelowALinkedDirectorySayTheirNameOnce) {
  struct Case {
    const char* what;
    bool newDir;       // the package makes sub/deeper (else only its time changes)
    std::string tail;  // what the transcript holds from the first refusal on
  } cases[] = {
      {"a directory made", true,
       std::string("\r\nCreating Directory  sub\\deeper ") + harness::MESSAGES[5] + " \r\nAdding     sub\\deeper\\f " +
           harness::MESSAGES[5] + " "},
      {"stamps alone", false,
       std::string("\r\n ") + harness::MESSAGES[5] + " sub\\deeper\\f \r\n " + harness::MESSAGES[5] + " sub\\deeper "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_dirs(dir);
    trees::write_tree(dir / "old", {{"y", "y"}});
    trees::write_tree(dir / "new", {{"y", "y"}, {"sub/deeper/f", "f"}});
    if (!c.newDir) trees::write_tree(dir / "old", {{"sub/deeper/f", "f"}});
    stamp_all(dir / "old", 1600000000);
    stamp_all(dir / "new", 1700000000);
    if (!c.newDir) set_time(dir / "old/sub/deeper/f", 1700000000 + 3, 0);
    RunResult b = build(dir);
    ASSERT_EQ(b.status, 0) << b.err;
    trees::copy_tree(dir / "old", dir / "outside");
    mkdir((dir / "install").c_str(), 0755);
    harness::write_file(dir / "install/y", "y");
    ASSERT_EQ(symlink("../outside/sub", (dir / "install/sub").c_str()), 0);
    RunResult r = harness::run_program(dir / "update", dir / "install");
    EXPECT_EQ(r.status, 1) << c.what;
    size_t refusals = 0;
    for (size_t at = r.err.find(harness::MESSAGES[5]); at != std::string::npos;
         at = r.err.find(harness::MESSAGES[5], at + 1))
      refusals++;
    EXPECT_EQ(refusals, 2u) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.tail), std::string::npos) << c.what << "\n" << r.err;
  }
}

// A name holding a backslash (systemd ships "system-systemd\x2dcryptsetup.slice")
// cannot be carried: the engine would read a directory in it. When only its
// time changes the builder says so and leaves it as it is, and the rest of
// the update goes through without a failure.
TEST(Extension, AStampOfANameTheFormatCannotCarryIsLeftOutWithAWarning) {
  TempDir dir;
  make_dirs(dir);
  trees::write_tree(dir / "old", {{"unit\\x2dslice", "same"}, {"f", "one"}});
  trees::write_tree(dir / "new", {{"unit\\x2dslice", "same"}, {"f", "two"}});
  set_time(dir / "old/unit\\x2dslice", 1600000000, 0);
  set_time(dir / "new/unit\\x2dslice", 1700000000, 0);
  RunResult b = build(dir);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("unit\\x2dslice: the name holds a backslash"), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("its mode and time are not carried and stay as they are"), std::string::npos) << b.err;
  trees::copy_tree(dir / "old", dir / "install");
  RunResult r = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::read_file(dir / "install/f"), "two");
  EXPECT_EQ(snapshot(dir / "install")["unit\\x2dslice"].seconds, 1600000000);
}

// The same trees with --compat: the base format alone, no digest block, no
// extension entry; the contents still arrive (modes and times as the base
// format has them).
TEST(Extension, CompatWritesTheBaseFormatAlone) {
  TempDir dir;
  make_dirs(dir);
  trees::write_tree(dir / "old", {{"a", "one"}, {"d/b", "two"}});
  trees::write_tree(dir / "new", {{"a", "one, changed"}, {"d/b", "two"}, {"c", "new"}});
  ASSERT_EQ(build(dir, {"--compat"}).status, 0);
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  EXPECT_FALSE(u.digest.present);
  EXPECT_EQ(u.digest.problem, "");
  EXPECT_EQ(u.digest.imageEnd, u.engineSize);
  for (const auto& e : u.entries) EXPECT_NE(e.record.type, ENT_EXTENSION);
  trees::copy_tree(dir / "old", dir / "install");
  RunResult r = harness::run_program(dir / "update", dir / "install");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "new"));
}

// The update's bytes do not depend on the time zone of the build: with the
// extension the records' FDATE/FTIME are UTC (the engine sets the exact
// times of the extension and never reads them), so builds with TZ unset,
// in Los Angeles and in Kolkata (a half-hour offset) are the same file,
// and an update built in Los Angeles gives NEW to the nanosecond under New
// York's zone. The times lie around midnight UTC, where the local date of
// either zone is another day. --compat keeps the base format's local time
// and says so once, for a build of several releases too.
TEST(Extension, TheTimeZoneOfTheBuildChangesNoByte) {
  TempDir dir;
  make_dirs(dir);
  trees::write_tree(dir / "old", {{"a", "one"}, {"d/b", "two"}, {"gone", "x"}, {"big", std::string(5000, 'q')}});
  trees::write_tree(dir / "new", {{"a", "one, changed"}, {"d/b", "two"}, {"d/e/c", "new"},
                                  {"big", std::string(2000, 'q') + "middle" + std::string(3000, 'q')}});
  stamp_all(dir / "old", 1718236800 - 3600);  // 2024-06-12 23:00 UTC
  stamp_all(dir / "new", 1718236800 - 20);    // seconds before 2024-06-13 UTC
  const char* zones[] = {nullptr, "America/Los_Angeles", "Asia/Kolkata"};
  auto build_in = [&](const char* zone, const std::vector<std::string>& options) {
    if (zone) setenv("TZ", zone, 1);
    else unsetenv("TZ");
    RunResult b = build(dir, options);
    unsetenv("TZ");
    EXPECT_EQ(b.status, 0) << b.err;
    return std::make_pair(harness::read_file(dir / "update"), b.err);
  };
  std::string first;
  for (const char* zone : zones) {
    SCOPED_TRACE(zone ? zone : "TZ unset");
    auto [bytes, err] = build_in(zone, {});
    EXPECT_EQ(err.find("note:"), std::string::npos) << err;
    if (first.empty()) first = bytes;
    else EXPECT_TRUE(bytes == first) << "the update differs from the one built with TZ unset";
  }

  // What a reader of the base format alone sees: the new files' times in UTC.
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  unsigned timed = 0;
  for (const auto& e : u.entries) {
    bool writes = e.record.type == ENT_ADD || e.record.type == ENT_UPDATE ||
                  (e.record.type == ENT_EXTENSION && (e.extKind == EXT_DELTA || e.extKind == EXT_DELTA_ADD));
    if (!writes) continue;
    std::string name = e.record.newName;
    for (char& c : name) c = c == '\\' ? '/' : c;
    FDATE date;
    FTIME time;
    platform_time_to_fdate_utc(snapshot(dir / "new")[name].seconds, &date, &time);
    EXPECT_EQ(e.record.fileDate, date) << name;
    EXPECT_EQ(e.record.fileTime, time) << name;
    timed++;
  }
  EXPECT_EQ(timed, 3u);

  {
    SCOPED_TRACE("built in Los Angeles");
    round_trip(dir, {}, "America/Los_Angeles");
  }

  // --compat: local times, said once.
  auto [utc, utcErr] = build_in("UTC", {"--compat"});
  auto [la, laErr] = build_in("America/Los_Angeles", {"--compat"});
  EXPECT_FALSE(utc == la) << "the base format's times are local";
  const std::string note = "parvane-build: note: --compat: the files' times are written in this machine's time zone";
  EXPECT_NE(laErr.find(note), std::string::npos) << laErr;
  trees::copy_tree(dir / "old", dir / "1.0");
  RunResult several = trees::run_command({trees::builder_path(), "-q", "--compat", "--from", dir / "old", "--from",
                                          dir / "1.0", dir / "new", "-o", dir / "out"},
                                         dir.path());
  ASSERT_EQ(several.status, 0) << several.err;
  size_t at = several.err.find(note);
  EXPECT_NE(at, std::string::npos) << several.err;
  EXPECT_EQ(several.err.find(note, at + 1), std::string::npos) << "said once: " << several.err;
}

// Inspect and the engine read the gap in front of the package by one rule:
// an update whose engine header places its section headers outside the file
// (bit 0 of byte 44 flipped: the kernel still starts it), or whose digest
// block was taken away with its extension entries left in, is damaged to
// both; the intact update to neither.
TEST(Extension, InspectAndTheEngineAgreeOnTheGap) {
  TempDir dir;
  make_dirs(dir);
  trees::write_tree(dir / "old", {{"a", "one"}});
  trees::write_tree(dir / "new", {{"a", "one, changed"}, {"c", "new"}});
  ASSERT_EQ(symlink("a", (dir / "new/link").c_str()), 0);
  ASSERT_EQ(build(dir).status, 0);
  const std::string file = harness::read_file(dir / "update");
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  ASSERT_TRUE(u.digest.intact);
  const size_t imageEnd = size_t(u.digest.imageEnd);
  std::string shoff = file;
  shoff[44] = char(shoff[44] ^ 1);
  const std::string noBlock = file.substr(0, imageEnd) + file.substr(imageEnd + DIGEST_BLOCK_SIZE);
  for (const auto& [what, bytes, problem] : {std::tuple<const char*, std::string, const char*>{
                                                 "e_shoff", shoff, "tables outside the file"},
                                             {"no digest block", noBlock, "without the digest block"}}) {
    SCOPED_TRACE(what);
    harness::write_file(dir / "damaged", bytes);
    chmod((dir / "damaged").c_str(), 0755);
    ASSERT_TRUE(builder::inspect_update(dir / "damaged", &u, nullptr, &error)) << error;
    EXPECT_FALSE(u.digest.intact);
    EXPECT_NE(u.digest.problem.find(problem), std::string::npos) << u.digest.problem;
    EXPECT_NE(builder::inspect_text(u).find("DAMAGED"), std::string::npos);
    trees::copy_tree(dir / "old", dir / "install");
    RunResult r = harness::run_program(dir / "damaged", dir / "install");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(harness::tree(dir / "install"), harness::tree(dir / "old"));
    harness::run_command({"/bin/rm", "-rf", dir / "install"}, "/");
  }
}

// Old files that the 16-bit checksum takes for the old version: a
// same-length edit ("Sc" -> "TR") and two swapped blocks of 4096 bytes (17
// to the 4096th power is 1 modulo 65536). With the digests they are
// neither version: the update refuses them and leaves them as they are.
// Blocks of noise whose order turns around are patched by a delta (two
// copies), so that case proves the digests of a delta entry; the right old
// file still takes it, and a second run finds the new version.
TEST(Extension, ChecksumCollisionsAreNotTheOldVersion) {
  std::string blockA(4096, 'a'), blockB(4096, 'b'), noiseA(4096, 0), noiseB(4096, 0);
  uint32_t seed = 12345;
  for (size_t i = 0; i < 4096; i++) {
    blockA[i] = char('a' + i % 23), blockB[i] = char('A' + i % 19);
    noiseA[i] = char((seed = seed * 1103515245 + 12345) >> 16);
    noiseB[i] = char((seed = seed * 1103515245 + 12345) >> 16);
  }
  struct Case {
    const char* what;
    std::string old, impostor, fresh;
    bool delta;  // the update must be carried by a delta entry
  } cases[] = {
      {"same-length edit", "config: Sc = 1\n", "config: TR = 1\n", "config: Sc = 1\nand a new line\n", false},
      {"swapped blocks", blockA + blockB, blockB + blockA, blockA + blockB + "and a new line\n", false},
      {"swapped blocks, delta", noiseA + noiseB, noiseB + noiseA, noiseB + noiseA + "and a new line\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(harness::checksum(c.old), harness::checksum(c.impostor));
    ASSERT_NE(c.old, c.impostor);
    TempDir dir;
    make_dirs(dir);
    trees::write_tree(dir / "old", {{"file", c.old}});
    trees::write_tree(dir / "new", {{"file", c.fresh}});
    for (const char* option : {"--verify-first", "--search-subdirs"}) {
      ASSERT_EQ(build(dir, {option}).status, 0);
      if (c.delta) {
        // The delta has the file info (both digests) right in front of it.
        builder::InspectedUpdate u;
        std::string error;
        ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
        ASSERT_GE(u.entries.size(), 3u);
        EXPECT_EQ(u.entries[0].extKind, EXT_PACKAGE_OPTIONS);
        EXPECT_EQ(u.entries[1].extKind, EXT_FILE_INFO);
        EXPECT_EQ(u.entries[2].extKind, EXT_DELTA);
        for (size_t k = 3; k < u.entries.size(); k++) EXPECT_NE(u.entries[k].record.newName, std::string("file"));
      }
      TempDir install;
      harness::write_file(install / "file", c.impostor);
      RunResult r = harness::run_program(dir / "update", install.path());
      EXPECT_EQ(harness::read_file(install / "file"), c.impostor) << r.err;
      EXPECT_NE(r.err.find(harness::MESSAGES[11]), std::string::npos) << r.err;  // invalid file
      EXPECT_EQ(r.status, 253) << r.err;  // a file to patch is unknown: nothing changed
      harness::write_file(install / "file", c.old);
      for (int run = 0; run < 2; run++) {
        r = harness::run_program(dir / "update", install.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(harness::read_file(install / "file"), c.fresh) << r.err;
      }
    }
  }
}

// A package of ours, written by hand: a link that leads outside, then
// entries that would write through it. Every one is refused, and nothing
// outside changes. A link already in the installation is no way out either.
TEST(Extension, NoWriteGoesThroughALink) {
  TempDir dir, outside;
  harness::write_file(outside / "victim", "keep me");
  mkdir((outside / "sub").c_str(), 0755);
  auto outsideBefore = snapshot(outside.path(), false);

  auto link_data = [](const std::string& target) {
    ExtensionData x{};
    x.kind = EXT_SYMLINK;
    x.targetLength = uint16_t(target.size());
    std::memcpy(x.target, target.data(), target.size());
    std::vector<uint8_t> data(EXT_DATA_MAX);
    data.resize(extension_format(x, data.data()));
    return data;
  };
  auto set_data = [] {
    ExtensionData x{};
    x.kind = EXT_SET_INFO;
    x.flags = EXT_HAS_MODE;
    x.mode = 0777;
    std::vector<uint8_t> data(EXT_DATA_MAX);
    data.resize(extension_format(x, data.data()));
    return data;
  };
  PackageStream s;
  std::vector<std::pair<EntryRecord, std::vector<uint8_t>>> entries = {
      {entry_record_make(ENT_EXTENSION, "", "", "EVIL"), link_data(outside.path())},
      {entry_record_make(ENT_ADD, "", "", "EVIL\\added"), harness::bytes("x")},
      {entry_record_make(ENT_DELETE, "EVIL\\victim", "", ""), {}},
      {entry_record_make(ENT_MKDIR, "", "", "EVIL\\made"), {}},
      {entry_record_make(ENT_RMDIR, "EVIL\\sub", "", ""), {}},
      {entry_record_make(ENT_EXTENSION, "", "", "EVIL\\victim"), set_data()},
      {entry_record_make(ENT_EXTENSION, "", "", "EVIL\\newlink"), link_data("/etc")},
      {entry_record_make(ENT_ADD, "", "", "OLDLINK\\added"), harness::bytes("y")},
  };
  s.header(package_header_make(uint16_t(entries.size()), 0, "", ""));
  for (auto& [e, data] : entries) {
    if (e.type == ENT_ADD) {
      e.newSize = uint32_t(data.size());
      e.newChecksum = harness::checksum(std::string(data.begin(), data.end()));
    }
    s.entry(e, data);
  }
  UpdateFileWriter w;
  std::string error;
  ASSERT_TRUE(w.open(harness::engine_path(), dir / "update", 5, &error, builder::PackageForm::Extended)) << error;
  w.write(s.bytes.data(), s.bytes.size());
  ASSERT_TRUE(w.finish(&error)) << error;

  TempDir install;
  ASSERT_EQ(symlink(outside.path().c_str(), (install / "oldlink").c_str()), 0);
  RunResult r = harness::run_program(dir / "update", install.path());
  EXPECT_EQ(r.status, 1) << r.err;  // applied, with the refused entries listed
  EXPECT_EQ(snapshot(outside.path(), false), outsideBefore) << r.err;
  struct stat st;
  EXPECT_EQ(lstat((install / "EVIL").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  for (const char* listed : {"EVIL\\added", "EVIL\\made", "EVIL\\newlink", "OLDLINK\\added"})
    EXPECT_NE(r.err.find(listed), std::string::npos) << listed << "\n" << r.err;
}


// --- Lists of stamps ---------------------------------------------------------------

std::string leb(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s += char(v | 0x80);
  return s + char(v);
}
std::string zig(int64_t v) { return leb((uint64_t(v) << 1) ^ (v < 0 ? ~0ull : 0)); }
std::string stamps_data(uint16_t count, const std::string& stamps) {
  return std::string("PRVX\x01\x05", 6) + char(count & 0xFF) + char(count >> 8) + stamps;
}

// Writes a package of ours (with its digest block) of the entries.
void write_ours(const std::string& path, std::vector<std::pair<EntryRecord, std::string>> entries) {
  PackageStream s;
  s.header(package_header_make(uint16_t(entries.size()), 0, "", ""));
  for (auto& [e, data] : entries) s.entry(e, harness::bytes(data));
  UpdateFileWriter w;
  std::string error;
  ASSERT_TRUE(w.open(harness::engine_path(), path, 5, &error, builder::PackageForm::Extended)) << error;
  w.write(s.bytes.data(), s.bytes.size());
  ASSERT_TRUE(w.finish(&error)) << error;
}

// A list of stamps written by hand: names that share their start with the
// one before, times that go back and forth, a stamp of the mode alone, one
// of the time alone, the installation's directory; beside it a stamp of the
// single kind that earlier packages hold. Each is carried out exactly, and
// inspect lists them.
TEST(Extension, HandBuiltStampListsAreCarriedOut) {
  TempDir dir, install;
  trees::write_tree(install.path(), {{"D/F", "f"}, {"G", "g"}, {"H", "h"}});
  set_time(install / "G", 1500000000, 42);
  const std::string list = stamps_data(
      4, std::string("\x03\x00\x03" "D\\F" "\x80\x01", 8) + zig(1700000000) + leb(123456789) +  // 0600
             std::string("\x02\x01\x00", 3) + zig(-100) + leb(5) +                              // D
             std::string("\x01\x00\x01" "G" "\xC0\x01", 6) +                                   // 0700
             std::string("\x02\x00\x00", 3) + zig(7) + leb(999999999));                        // top
  ExtensionData single{};
  single.kind = EXT_SET_INFO;
  single.flags = EXT_HAS_MODE | EXT_HAS_TIME;
  single.mode = 0640;
  single.mtimeSeconds = -86400;
  single.mtimeNanoseconds = 1;
  std::string singleData(EXT_DATA_MAX, '\0');
  singleData.resize(extension_format(single, reinterpret_cast<uint8_t*>(singleData.data())));
  write_ours(dir / "update", {{entry_record_make(ENT_EXTENSION, "", "", "H"), singleData},
                              {entry_record_make(ENT_EXTENSION, "", "", ""), list}});
  RunResult r = harness::run_program(dir / "update", install.path());
  EXPECT_EQ(r.status, 0) << r.err;
  auto got = snapshot(install.path());
  EXPECT_EQ(got["D/F"], (Node{'f', 0600, 1700000000, 123456789, "f"}));
  EXPECT_EQ(got["D"].seconds, 1699999900);
  EXPECT_EQ(got["D"].nanoseconds, 5);
  EXPECT_EQ(got["G"], (Node{'f', 0700, 1500000000, 42, "g"}));
  EXPECT_EQ(got["H"], (Node{'f', 0640, -86400, 1, "h"}));
  EXPECT_EQ(got["."].seconds, 1699999907);
  EXPECT_EQ(got["."].nanoseconds, 999999999);

  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, nullptr, &error)) << error;
  std::string listing = builder::inspect_text(u);
  EXPECT_NE(listing.find("set the modes and times of 4 names:\n     D\\F: mode 0600, time 2023-11-14T22:13:20.123456789Z\n"
                         "     D: time 2023-11-14T22:11:40.000000005Z\n     G: mode 0700\n"
                         "     .: time 2023-11-14T22:11:47.999999999Z"),
            std::string::npos)
      << listing;
}

// Lists that break a rule: the first pass refuses the package (message 33,
// status 255) and nothing changes, not even the directory made before.
TEST(Extension, MalformedStampListsAreRefusedBeforeAnythingChanges) {
  const std::string time = zig(1700000000) + leb(0);
  const std::string good = std::string("\x02\x00\x01" "G", 4) + time;
  struct Case {
    const char* what;
    std::string data;
    const char* name = "";
  } cases[] = {
      {"no stamps", stamps_data(0, "")},
      {"fewer stamps than counted", stamps_data(2, good)},
      {"bytes behind the last stamp", stamps_data(1, good + "x")},
      {"no flags", stamps_data(1, std::string("\x00\x00\x01" "G", 4))},
      {"an unknown flag", stamps_data(1, std::string("\x06\x00\x01" "G", 4) + time)},
      {"more shared than the name before", stamps_data(1, std::string("\x02\x01\x01" "G", 4) + time)},
      {"a name of 128 bytes", stamps_data(1, std::string("\x02\x00\x80", 3) + std::string(128, 'n') + time)},
      {"a name longer than 127 once shared",
       stamps_data(2, std::string("\x02\x00\x7F", 3) + std::string(127, 'n') + time +
                          std::string("\x02\x7F\x01" "x", 4) + time)},
      {"a NUL in a name", stamps_data(1, std::string("\x02\x00\x02" "G\0", 5) + time)},
      {"a mode above 07777", stamps_data(1, std::string("\x01\x00\x01" "G" "\x00\x10", 6))},
      {"nanoseconds of a whole second", stamps_data(1, std::string("\x02\x00\x01" "G", 4) + zig(0) + leb(1000000000))},
      {"a varint of eleven bytes", stamps_data(1, std::string("\x02\x00\x01" "G", 4) + std::string(10, '\x80') + "\x01" + leb(0))},
      {"a tenth varint byte above 1", stamps_data(1, std::string("\x02\x00\x01" "G", 4) + std::string(9, '\xFF') + "\x02" + leb(0))},
      {"a stamp cut short", stamps_data(1, std::string("\x01\x00\x01" "G" "\x00", 5))},
      {"a record with a name", stamps_data(1, good), "G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, install;
    harness::write_file(install / "G", "g");
    auto before = snapshot(install.path());
    write_ours(dir / "update", {{entry_record_make(ENT_MKDIR, "", "", "MADE"), ""},
                                {entry_record_make(ENT_EXTENSION, "", "", c.name), c.data}});
    RunResult r = harness::run_program(dir / "update", install.path());
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(harness::MESSAGES[33]), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(install.path()), before);
  }
}

}  // namespace

namespace {

std::string options_data(uint32_t bits) {
  return std::string("PRVX\x01\x0D", 6) + char(bits & 0xFF) + char((bits >> 8) & 0xFF) + char((bits >> 16) & 0xFF) +
         char(bits >> 24);
}

// The package's options, hand-built: the exact rule makes the other-case
// name beside the one there and finds no file to update under it; without
// the options entry (or with the bit clear) the same package finds README
// for readme. Options that break a rule stop the first pass, nothing
// changed.
TEST(Extension, PackageOptionsSayHowNamesCompare) {
  const std::string add = "new";
  auto record = [&](const char* name) {
    EntryRecord e = entry_record_make(ENT_ADD, "", "", name);
    e.newSize = uint32_t(add.size());
    e.newChecksum = harness::checksum(add);
    return e;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<EntryRecord, std::string>> entries;
    int status;
    std::map<std::string, std::string> after;  // the files afterwards
  };
  const EntryRecord options = entry_record_make(ENT_EXTENSION, "", "", "");
  const EntryRecord named = entry_record_make(ENT_EXTENSION, "", "", "x");
  const EntryRecord mkdir = entry_record_make(ENT_MKDIR, "", "", "Made");
  const Case cases[] = {
      {"exact", {{options, options_data(PKG_OPTION_EXACT_NAMES)}, {record("readme"), add}}, 0,
       {{"README", "mine"}, {"readme", "new"}}},
      {"no options", {{mkdir, ""}, {record("readme"), add}}, 0, {{"Made/", ""}, {"README", "new"}}},
      {"the bit clear", {{options, options_data(0)}, {record("readme"), add}}, 0, {{"README", "new"}}},
      {"behind a base entry", {{mkdir, ""}, {options, options_data(PKG_OPTION_EXACT_NAMES)}, {record("readme"), add}}, 0,
       {{"Made/", ""}, {"README", "mine"}, {"readme", "new"}}},
      {"exact, an update of the other case",
       {{options, options_data(PKG_OPTION_EXACT_NAMES)}, harness::update_entry("readme", "", "readme", "mine", "new")}, 1,
       {}},  // the file is missing: the entry fails, README stays
      {"no options, an update of the other case",
       {{mkdir, ""}, harness::update_entry("readme", "", "readme", "mine", "new")}, 0,
       {{"Made/", ""}, {"README", "new"}}},
      {"an unknown bit", {{options, options_data(PKG_OPTION_EXACT_NAMES | 0x80000000u)}, {record("readme"), add}}, 255, {}},
      {"twice", {{options, options_data(PKG_OPTION_EXACT_NAMES)}, {options, options_data(PKG_OPTION_EXACT_NAMES)}}, 255, {}},
      {"behind another extension entry",
       {{named, stamps_data(1, std::string("\x01\x00\x01" "x" "\xA4\x01", 6))}, {options, options_data(0)}}, 255, {}},
      {"with a name", {{named, options_data(PKG_OPTION_EXACT_NAMES)}}, 255, {}},
      {"a flag word cut short", {{options, options_data(PKG_OPTION_EXACT_NAMES).substr(0, 8)}}, 255, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, install;
    harness::write_file(install / "README", "mine");
    harness::write_file(install / "x", "x");
    write_ours(dir / "update", c.entries);
    RunResult r = harness::run_program(dir / "update", install.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    auto got = harness::tree(install.path());
    got.erase("x");
    if (c.status != 0) {
      if (c.status == 255) {
        EXPECT_NE(r.err.find(harness::MESSAGES[33]), std::string::npos) << r.err;
      }
      EXPECT_EQ(got, (std::map<std::string, std::string>{{"README", "mine"}}));
    } else {
      EXPECT_EQ(got, c.after);
    }
  }
}

}  // namespace

namespace {

// A path of about n bytes: directories of 50 bytes down to a file.
std::string deep_path(size_t n, char c) {
  std::string p;
  while (p.size() + 51 < n) p += std::string(50, c) + "/";
  return p + std::string(n - p.size(), c);
}

// Names longer than a record holds, and a link target of 1,000 bytes: a
// 300-byte path made with its directories, one updated (its mode too), one
// deleted with its directories, one renamed, a link under a long name,
// stamps of long directories; applied, run again, and in the package no
// record holds a long name cut short.
TEST(Extension, LongNamesAndLongLinkTargetsRoundTrip) {
  TempDir dir;
  make_dirs(dir);
  const std::string added = deep_path(300, 'a'), updated = deep_path(200, 'u'), gone = deep_path(180, 'g');
  const std::string moved = deep_path(250, 'm'), renamed = deep_path(260, 'r');
  const std::string target(1000, 't');
  const std::string text = "a body of text that the update edits a little, and the rename keeps\n";
  trees::write_tree(dir / "old", {{updated, "old version\n"}, {gone, "goes"}, {moved, text + text}, {"keep", "k"}});
  trees::write_tree(dir / "new", {{added, "new file\n"}, {updated, "new version\n"}, {renamed, text + text + "!"},
                                  {"keep", "k"}});
  ASSERT_EQ(symlink(target.c_str(), (dir / "new/short-link").c_str()), 0);
  const std::string linkName = added.substr(0, added.rfind('/')) + "/" + std::string(120, 'l');
  ASSERT_EQ(symlink("../x", (dir / ("new/" + linkName)).c_str()), 0);
  chmod((dir / ("new/" + updated)).c_str(), 0600);
  stamp_all(dir / "old", 1600000000);
  stamp_all(dir / "new", 1700000000);
  round_trip(dir);

  builder::InspectedUpdate u;
  std::vector<uint8_t> stream;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(dir / "update", &u, &stream, &error)) << error;
  const std::string listing = builder::inspect_text(u);
  std::string engineName = added;
  for (char& c : engineName)
    if (c == '/') c = '\\';
  EXPECT_NE(listing.find(engineName), std::string::npos) << listing;
  EXPECT_NE(listing.find("short-link: symbolic link -> " + target), std::string::npos) << listing;
  EXPECT_NE(listing.find("names:    exact: compared byte for byte\n"), std::string::npos) << listing;
  EXPECT_NE(builder::inspect_json(u).find("\"namesExact\": true"), std::string::npos);
  // No record field holds a long name cut short: its first 127 bytes and a
  // NUL (none of the names' directories is 127 bytes long).
  const std::string bytes(stream.begin(), stream.end());
  for (std::string name : {added, updated, gone, renamed, linkName}) {
    for (char& c : name)
      if (c == '/') c = '\\';
    SCOPED_TRACE(name.substr(0, 20));
    const std::string start = name.substr(0, NAME_FIELD_SIZE - 1);
    size_t seen = 0;
    for (size_t at = bytes.find(start); at != std::string::npos; at = bytes.find(start, at + 1), seen++)
      EXPECT_NE(bytes[at + start.size()], '\0') << "at " << at;
    EXPECT_GT(seen, 0u);
  }
}

}  // namespace

namespace {

std::string long_names_data(const std::string& o, const std::string& b, const std::string& n) {
  auto le16 = [](size_t v) { return std::string(1, char(v & 0xFF)) + char(v >> 8); };
  return std::string("PRVX\x01\x0A", 6) + le16(o.size()) + le16(b.size()) + le16(n.size()) + o + b + n;
}

// Long names that break a rule stop the first pass, nothing changed; the
// good form makes its directory.
TEST(Extension, MalformedLongNamesAreRefusedBeforeAnythingChanges) {
  const std::string longDir(200, 'd');
  const EntryRecord none = entry_record_make(ENT_EXTENSION, "", "", "");
  const EntryRecord mkdirUnnamed = entry_record_make(ENT_MKDIR, "", "", "");
  const EntryRecord mkdirNamed = entry_record_make(ENT_MKDIR, "", "", "D");
  const std::string good = long_names_data("", "", longDir);
  struct Case {
    const char* what;
    std::vector<std::pair<EntryRecord, std::string>> entries;
    int status;
  } cases[] = {
      {"the good form", {{mkdirNamed, ""}, {none, good}, {mkdirUnnamed, ""}}, 0},
      {"at the end of the package", {{mkdirNamed, ""}, {none, good}}, 255},
      {"twice in a row", {{mkdirNamed, ""}, {none, good}, {none, good}, {mkdirUnnamed, ""}}, 255},
      {"the record behind has a name", {{mkdirNamed, ""}, {none, good}, {mkdirNamed, ""}}, 255},
      {"no name longer than a record holds", {{mkdirNamed, ""}, {none, long_names_data("", "", "E")}, {mkdirUnnamed, ""}}, 255},
      {"a NUL in a name", {{mkdirNamed, ""}, {none, long_names_data("", "", longDir + std::string(1, '\0'))}, {mkdirUnnamed, ""}}, 255},
      {"lengths beyond the data", {{mkdirNamed, ""}, {none, good.substr(0, good.size() - 1)}, {mkdirUnnamed, ""}}, 255},
      {"bytes behind the names", {{mkdirNamed, ""}, {none, good + "x"}, {mkdirUnnamed, ""}}, 255},
      {"a name of 4096 bytes", {{mkdirNamed, ""}, {none, long_names_data("", "", std::string(4096, 'd'))}, {mkdirUnnamed, ""}}, 255},
      {"its own record names something", {{mkdirNamed, ""}, {entry_record_make(ENT_EXTENSION, "", "", "x"), good}, {mkdirUnnamed, ""}}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, install;
    write_ours(dir / "update", c.entries);
    RunResult r = harness::run_program(dir / "update", install.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    struct stat st;
    EXPECT_EQ(stat((install / longDir).c_str(), &st) == 0, c.status == 0);
    if (c.status == 255) {
      EXPECT_NE(r.err.find(harness::MESSAGES[33]), std::string::npos) << r.err;
      EXPECT_NE(stat((install / "D").c_str(), &st), 0) << "nothing made before the refusal";
    }
  }
}

}  // namespace
