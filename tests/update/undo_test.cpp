// The undo: an update keeps the old versions it replaces and deletes, and
// --undo gives back the tree it found, exactly (contents, links, modes,
// owners, times of files and directories), after a complete run, after one
// with failed entries, and when the undo itself is killed at any service
// call and run again; what the user changed after the update is kept as
// NAME.parvane-user; the folder is no package's name.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "engine/run.h"
#include "harness.h"
#include "in_process.h"
#include "package/extension.h"
#include "package/names.h"
#include "patches.h"
#include "platform/os2.h"
#include "trees.h"
#include "update/undo.h"

using harness::TempDir;

namespace {

// Everything below root and root itself, as lstat sees it: kind, mode,
// owner, the modification time to the nanosecond, and the contents or the
// link's target. The undo folder is in it, by name.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  auto line = [&](const std::string& rel, const struct stat& st) {
    char head[160];
    snprintf(head, sizeof head, "%o %u:%u %lld.%09ld ", unsigned(st.st_mode), unsigned(st.st_uid),
             unsigned(st.st_gid), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    std::string body;
    const std::string path = root + "/" + rel;
    if (S_ISREG(st.st_mode)) body = harness::read_file(path);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      body = "-> " + std::string(target, size_t(n > 0 ? n : 0));
    }
    out[rel] = head + body;
  };
  struct stat top;
  lstat(root.c_str(), &top);
  line(".", top);
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
      line(r, st);
      if (S_ISDIR(st.st_mode)) walk(r);
    }
    closedir(d);
  };
  walk("");
  return out;
}

// What differs between two snapshots, one line per name: "" when equal.
// Without top, the installation's own directory is left out: a run killed
// after its lock file came (or an undo killed after its folder went) leaves
// the directory with the time of that change.
std::string differences(std::map<std::string, std::string> now, std::map<std::string, std::string> then,
                        bool top = true) {
  if (!top) now.erase("."), then.erase(".");
  std::string out;
  auto head = [](const std::string& v) { return v.substr(0, v.find(' ', v.find(' ', v.find(' ') + 1) + 1)); };
  for (const auto& [name, v] : now)
    if (!then.count(name)) out += "\n+ " + name + " " + head(v);
    else if (then.at(name) != v) out += "\n~ " + name + " " + head(then.at(name)) + " -> " + head(v);
  for (const auto& [name, v] : then)
    if (!now.count(name)) out += "\n- " + name + " " + head(v);
  return out;
}

void stamp(const std::string& path, int64_t seconds, long nanoseconds) {
  struct timespec t[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Two trees and the update the builder makes of them: a file updated in
// place and one renamed, files added, deleted, one whose mode alone
// changes, a directory made and one removed, links made, replaced and
// removed, a file that becomes a link, odd modes, owners, exact times.
struct Release {
  TempDir scratch;
  std::string oldTree = scratch / "old", newTree = scratch / "new", update = scratch / "update";
  Release() {
    trees::write_tree(oldTree, {{"bin/tool", std::string(30000, 'a') + "old tool"},
                                {"lib/data.txt", "data version 1\n"},
                                {"lib/moved.txt", std::string(5000, 'm') + "moved"},
                                {"doc/gone.txt", "obsolete"},
                                {"old-dir/inside.txt", "in a directory that goes"},
                                {"mode-only.sh", "#!/bin/sh\necho hi\n"},
                                {"to-link.txt", "a file that becomes a link"},
                                {"same.txt", "unchanged"}});
    trees::write_tree(newTree, {{"bin/tool", std::string(30000, 'a') + "new tool, longer"},
                                {"lib/data.txt", "data version 2\n"},
                                {"lib/renamed.txt", std::string(5000, 'm') + "moved"},
                                {"new-dir/added.txt", "added"},
                                {"mode-only.sh", "#!/bin/sh\necho hi\n"},
                                {"same.txt", "unchanged"}});
    EXPECT_EQ(symlink("bin/tool", (oldTree + "/link").c_str()), 0);
    EXPECT_EQ(symlink("same.txt", (oldTree + "/old-link").c_str()), 0);
    EXPECT_EQ(symlink("lib/data.txt", (newTree + "/link").c_str()), 0);
    EXPECT_EQ(symlink("same.txt", (newTree + "/to-link.txt").c_str()), 0);
    EXPECT_EQ(symlink("new-dir", (newTree + "/new-link").c_str()), 0);
    chmod((oldTree + "/mode-only.sh").c_str(), 0644);
    chmod((newTree + "/mode-only.sh").c_str(), 0755);
    chmod((oldTree + "/bin/tool").c_str(), 0750);
    chmod((newTree + "/bin/tool").c_str(), 0755);
    chmod((oldTree + "/old-dir").c_str(), 0700);
    stamp(oldTree + "/lib/data.txt", 1600000000, 123456789);
    stamp(newTree + "/lib/data.txt", 1700000000, 987654321);
    stamp(oldTree + "/old-dir", 1500000000, 5);
    stamp(oldTree + "/lib", 1500000001, 6);
    stamp(oldTree + "/link", 1500000002, 7);
    const auto r = trees::run_command({trees::builder_path(), "-q", "-f", oldTree, newTree, "-o", update}, ".");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A copy of the old tree to update, owned in part by another user, its
  // own directory with a time of its own.
  std::string install(const TempDir& dir) const {
    const std::string inst = dir / "inst";
    trees::copy_tree(oldTree, inst);
    EXPECT_EQ(lchown((inst + "/lib/data.txt").c_str(), 1234, 5678), 0);
    EXPECT_EQ(lchown((inst + "/link").c_str(), 4321, 8765), 0);
    stamp(inst, 1400000000, 42);
    return inst;
  }
};

TEST(Undo, AfterACompleteUpdateTheOldTreeComesBackExactly) {
  Release rel;
  TempDir dir;
  const std::string inst = rel.install(dir);
  const auto before = snapshot(inst);
  ASSERT_EQ(harness::run_in_process(rel.update, inst), 0);
  EXPECT_EQ(harness::tree(inst), harness::tree(rel.newTree));
  EXPECT_TRUE(harness::exists(inst + "/" + UNDO_FOLDER));
  // The old versions are the same files, not copies: the kept tool is the
  // file that was under bin/tool (its owner, mode and time with it).
  const std::string console = dir / "console";
  ASSERT_EQ(harness::undo_in_process(rel.update, inst, console.c_str()), 0) << harness::read_file(console);
  EXPECT_EQ(differences(snapshot(inst), before), "");
  // Once undone, there is nothing more to undo.
  EXPECT_EQ(harness::undo_in_process(rel.update, inst, console.c_str()), RUN_ENTRIES_FAILED);
  EXPECT_NE(harness::read_file(console).find(harness::MESSAGES[MSG_UNDO_NOTHING]), std::string::npos);
  EXPECT_EQ(differences(snapshot(inst), before), "");
}

TEST(Undo, OnlyWhatARunWithFailedEntriesDidIsUndone) {
  Release rel;
  // Each failure costs one entry: the rest of the run goes through, and
  // the undo gives back the tree the run found.
  const struct {
    PlatformService service;
    ULONG nth;
  } failures[] = {{SVC_REPLACE, 1}, {SVC_REPLACE, 3}, {SVC_DELETE, 1}, {SVC_SYMLINK, 1}, {SVC_CREATEDIR, 2}};
  for (const auto& f : failures) {
    TempDir dir;
    const std::string inst = rel.install(dir);
    const auto before = snapshot(inst);
    platform_reset_calls();
    platform_fail_call(f.service, f.nth);
    EXPECT_EQ(harness::run_in_process(rel.update, inst), RUN_ENTRIES_FAILED) << f.service;
    platform_reset_calls();
    EXPECT_EQ(harness::undo_in_process(rel.update, inst), 0) << f.service;
    EXPECT_EQ(differences(snapshot(inst), before), "") << f.service;
  }
}

ULONG killAt, killSeen;
void kill_at_any_call(PlatformService, HFILE, ULONG) {
  if (++killSeen == killAt) raise(SIGKILL);
}

// Runs run in a child that is killed at its nth service call; false when
// the run ended before it.
template <class Run>
bool killed_at(ULONG nth, Run run) {
  pid_t pid = fork();
  if (pid == 0) {
    platform_reset_calls();
    killAt = nth;
    killSeen = 0;
    platform_set_trace(kill_at_any_call);
    run();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

TEST(Undo, AKillAtAnyCallOfTheUndoLeavesTheOldTreeAfterItRunsAgain) {
  Release rel;
  int kills = 0;
  std::string wrong;
  for (ULONG nth = 1;; nth++) {
    TempDir dir;
    const std::string inst = rel.install(dir);
    const auto before = snapshot(inst);
    ASSERT_EQ(harness::run_in_process(rel.update, inst), 0);
    if (!killed_at(nth, [&] { harness::undo_in_process(rel.update, inst); })) break;  // it ended before
    kills++;
    platform_reset_calls();
    const int rerun = harness::undo_in_process(rel.update, inst);
    // Run again, it completes: or, killed as its last steps removed the
    // folder, it finds nothing more to undo.
    const bool finished = rerun == 0 || (rerun == RUN_ENTRIES_FAILED && !harness::exists(inst + "/" + UNDO_FOLDER));
    if (!finished || !differences(snapshot(inst), before, false).empty()) wrong.append(" ").append(std::to_string(nth));
  }
  EXPECT_GT(kills, 20);
  EXPECT_EQ(wrong, "") << "killed at these calls";
}

TEST(Undo, AKilledUpdateIsUndoneAsFarAsItWent) {
  // The journal's leftovers go first; then what the run completed is
  // given back.
  Release rel;
  std::string wrong;
  for (ULONG nth = 5; nth < 400; nth += 9) {
    TempDir dir;
    const std::string inst = rel.install(dir);
    const auto before = snapshot(inst);
    if (!killed_at(nth, [&] { harness::run_in_process(rel.update, inst); })) break;
    platform_reset_calls();
    const int undone = harness::undo_in_process(rel.update, inst);
    // A run killed before its first change left nothing to undo.
    if ((undone != 0 && undone != RUN_ENTRIES_FAILED) || !differences(snapshot(inst), before, false).empty())
      wrong.append(" ").append(std::to_string(nth));
  }
  EXPECT_EQ(wrong, "") << "update killed at these calls";
}

TEST(Undo, WhatTheUserChangedSinceTheUpdateIsKeptBesideIt) {
  Release rel;
  TempDir dir;
  const std::string inst = rel.install(dir);
  const auto before = snapshot(inst);
  ASSERT_EQ(harness::run_in_process(rel.update, inst), 0);
  // Edited after the update: a file it updated, one it added, and a file
  // put where it deleted one.
  harness::write_file(inst + "/lib/data.txt", "the user's own data");
  harness::write_file(inst + "/new-dir/added.txt", "the user's notes");
  harness::write_file(inst + "/lib/moved.txt", "the user's new file");
  // The directory the update made stays, with the user's file in it: the
  // undo lists it, and keeps its folder.
  const std::string console = dir / "console";
  EXPECT_EQ(harness::undo_in_process(rel.update, inst, console.c_str()), RUN_ENTRIES_FAILED)
      << harness::read_file(console);
  auto after = snapshot(inst);
  for (auto it = after.begin(); it != after.end();) it = it->first.rfind(UNDO_FOLDER, 0) == 0 ? after.erase(it) : std::next(it);
  // The kept copies, then the tree as it was.
  EXPECT_EQ(harness::read_file(inst + "/lib/data.txt.parvane-user"), "the user's own data");
  EXPECT_EQ(harness::read_file(inst + "/lib/moved.txt.parvane-user"), "the user's new file");
  // The directory the update made holds the user's file: it stays.
  EXPECT_EQ(harness::read_file(inst + "/new-dir/added.txt.parvane-user"), "the user's notes");
  for (const char* kept : {"lib/data.txt.parvane-user", "lib/moved.txt.parvane-user", "new-dir",
                           "new-dir/added.txt.parvane-user"})
    after.erase(kept);
  // The directories that hold the copies have another time now.
  auto expected = before;
  for (const char* changed : {"lib"}) {
    expected.erase(changed);
    after.erase(changed);
  }
  EXPECT_EQ(differences(after, expected), "");
}

TEST(Undo, NoUndoKeepsNothingAndTheNextUpdateReplacesTheLastOne) {
  Release rel;
  {
    // Asked for by the user: no folder at all.
    TempDir dir;
    const std::string inst = rel.install(dir);
    ASSERT_EQ(harness::run_in_process(rel.update, inst, "/dev/null", false), 0);
    EXPECT_FALSE(harness::exists(inst + "/" + UNDO_FOLDER));
    EXPECT_EQ(harness::undo_in_process(rel.update, inst), RUN_ENTRIES_FAILED);
  }
  {
    // Asked for by the vendor: the package's option word.
    TempDir dir;
    const std::string inst = rel.install(dir), update = dir / "update";
    const auto r = trees::run_command(
        {trees::builder_path(), "-q", "--no-undo", rel.oldTree, rel.newTree, "-o", update}, ".");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(harness::run_in_process(update, inst), 0);
    EXPECT_FALSE(harness::exists(inst + "/" + UNDO_FOLDER));
  }
  {
    // A further update keeps its own undo, and the first one's goes.
    TempDir dir;
    const std::string inst = rel.install(dir);
    ASSERT_EQ(harness::run_in_process(rel.update, inst), 0);
    const auto updated = snapshot(inst);
    TempDir next;
    const std::string later = next / "later", nextUpdate = next / "update";
    trees::copy_tree(rel.newTree, later);
    harness::write_file(later + "/bin/tool", "release three");
    const auto r = trees::run_command({trees::builder_path(), "-q", rel.newTree, later, "-o", nextUpdate}, ".");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(harness::run_in_process(nextUpdate, inst), 0);
    EXPECT_FALSE(harness::exists(inst + "/" + UNDO_FOLDER_PREVIOUS));
    // The undo leads back one update.
    EXPECT_EQ(harness::undo_in_process(nextUpdate, inst), 0);
    auto back = snapshot(inst);
    auto expected = updated;
    // The installation's directory is the one that changed in between
    // (its own folder came and went); the rest is the first update's.
    for (auto* m : {&back, &expected})
      for (auto it = m->begin(); it != m->end();)
        it = it->first.rfind(UNDO_FOLDER, 0) == 0 || it->first == "." ? m->erase(it) : std::next(it);
    EXPECT_EQ(back, expected);
  }
}

TEST(Undo, ASecondRunOfTheSameUpdateKeepsTheFirstRunsUndo) {
  // Updates, adds, deletes, directories made and removed, links made
  // again as they stand: a second run changes nothing, and the way back
  // stays the first run's.
  TempDir scratch;
  const std::string oldTree = scratch / "old", newTree = scratch / "new", update = scratch / "update";
  trees::write_tree(oldTree, {{"a", "old a"}, {"gone", "x"}, {"d/in", "y"}, {"same", "s"}});
  trees::write_tree(newTree, {{"a", "new a, longer"}, {"added/n", "n"}, {"same", "s"}});
  ASSERT_EQ(symlink("same", (newTree + "/l").c_str()), 0);
  ASSERT_EQ(trees::run_command({trees::builder_path(), "-q", oldTree, newTree, "-o", update}, ".").status, 0);
  TempDir dir;
  const std::string inst = dir / "inst";
  trees::copy_tree(oldTree, inst);
  const auto before = snapshot(inst);
  ASSERT_EQ(harness::run_in_process(update, inst), 0);
  const std::string record = harness::read_file(inst + "/" + UNDO_FOLDER + "/RECORD");
  ASSERT_EQ(harness::run_in_process(update, inst), 0);
  EXPECT_EQ(harness::read_file(inst + "/" + UNDO_FOLDER + "/RECORD"), record);
  EXPECT_EQ(harness::undo_in_process(update, inst), 0);
  EXPECT_EQ(differences(snapshot(inst), before, false), "");
}

TEST(Undo, NoPackageEntryReachesTheFolder) {
  for (const char* name : {"_PARVANE.UND", "_parvane.und\\RECORD", "_PARVANE.UNX\\00000000"}) {
    TempDir dir;
    const auto r = harness::run_package(harness::package_of(0, {harness::add_entry(name, "planted")}), dir.path());
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_FALSE(harness::exists(dir / "_PARVANE.UND/RECORD") && harness::read_file(dir / "_PARVANE.UND/RECORD") == "planted") << name;
    EXPECT_NE(r.err.find(harness::MESSAGES[MSG_NAME_REFUSED]), std::string::npos) << name;
  }
  // Nor does a builder read one: a tree that holds one is built without it.
  TempDir scratch;
  const std::string oldTree = scratch / "old", newTree = scratch / "new";
  trees::write_tree(oldTree, {{"a", "1"}, {"_PARVANE.UND/RECORD", "x"}});
  trees::write_tree(newTree, {{"a", "2"}, {"_parvane.und/00000000", "y"}});
  const auto r = trees::run_command({trees::builder_path(), "-q", oldTree, newTree, "-o", scratch / "u"}, ".");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto listed = trees::run_command({trees::builder_path(), "inspect", "--list", scratch / "u"}, ".");
  EXPECT_EQ(listed.out.find("_PARVANE"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("_parvane"), std::string::npos) << listed.out;
}

// A path of n bytes below the root, in components of at most part bytes.
std::string deep_path(size_t n, char c, size_t part = 50) {
  std::string p;
  while (p.size() + part + 1 < n) p += std::string(part, c) + "/";
  return p + std::string(n - p.size(), c);
}

TEST(Undo, LongNamesComeBackUnderTheirOwnNames) {
  // Paths of 300 bytes and of nearly the longest a name may be: replaced
  // (one with a new mode), deleted with the directories that held them,
  // added, a link made; the record must hold each name whole, or the undo
  // puts an old version back under another name.
  TempDir scratch;
  const std::string oldTree = scratch / "old", newTree = scratch / "new", update = scratch / "update";
  const std::string replaced = deep_path(300, 'r'), gone = deep_path(300, 'g'), added = deep_path(300, 'a');
  const std::string longest = deep_path(NAME_SIZE_MAX - 200, 'z', 250);
  // A neighbour whose name is the others' first 127 bytes: a name cut
  // short in the record would stand for it.
  const std::string neighbour = replaced.substr(0, replaced.rfind('/')) + "/" + std::string(20, 'n');
  trees::write_tree(oldTree, {{replaced, "old replaced"},
                              {gone, "old gone"},
                              {neighbour, "a neighbour"},
                              {longest, "old longest"},
                              {"short", "s"}});
  trees::write_tree(newTree, {{replaced, "new replaced, longer"},
                              {added, "added"},
                              {neighbour, "a neighbour"},
                              {longest, "new longest"},
                              {"short", "s"}});
  const std::string linkName = added.substr(0, added.rfind('/')) + "/" + std::string(200, 'l');
  ASSERT_EQ(symlink("../x", (newTree + "/" + linkName).c_str()), 0);
  chmod((newTree + "/" + replaced).c_str(), 0600);
  const auto built = trees::run_command({trees::builder_path(), "-q", "-f", oldTree, newTree, "-o", update}, ".");
  ASSERT_EQ(built.status, 0) << built.err;
  TempDir dir;
  const std::string inst = dir / "inst";
  trees::copy_tree(oldTree, inst);
  ASSERT_EQ(lchown((inst + "/" + longest).c_str(), 1234, 5678), 0);
  stamp(inst + "/" + replaced, 1600000000, 1);
  const auto before = snapshot(inst);
  const std::string console = dir / "console";
  ASSERT_EQ(harness::run_in_process(update, inst, console.c_str()), 0) << harness::read_file(console);
  ASSERT_EQ(harness::tree(inst), harness::tree(newTree));
  ASSERT_EQ(harness::undo_in_process(update, inst, console.c_str()), 0) << harness::read_file(console);
  EXPECT_EQ(differences(snapshot(inst), before), "");
}

// A record file of the undo folder made by hand (docs/undo.md): the head,
// then records of kind 'A' ("the run put a file here") for each name, with
// the name's length before and behind it as given.
struct HandRecord {
  std::string name;
  uint32_t length, lengthBehind;  // the name's length as the record says it
  size_t cut = 0;                 // bytes cut from the record's end
};
std::string hand_record(const HandRecord& r) {
  std::string b(104, '\0');
  b[0] = 'A';
  b[1] = char(MADE_ANY_FILE);
  b[30] = char(r.length & 0xFF);
  b[31] = char(r.length >> 8);
  b += r.name;
  b += char(r.lengthBehind & 0xFF);
  b += char(r.lengthBehind >> 8);
  return b.substr(0, b.size() - r.cut);
}
HandRecord well_formed(const std::string& name) { return {name, uint32_t(name.size()), uint32_t(name.size())}; }

TEST(Undo, RecordsAreWholeOrNotCarriedOut) {
  // Each record stands for a file the run put under its name: a whole one
  // removes it. The records end at the first that is not whole (a record
  // cut short by a run that did not finish it); one that is whole but names
  // nothing we would write is passed over.
  const std::string longName = std::string(250, 'd') + "\\" + std::string(250, 'd') + "\\f";
  const HandRecord x = well_formed("x"), y = well_formed("y"), nested = well_formed(longName);
  const struct {
    const char* what;
    std::vector<HandRecord> records;
    std::vector<std::string> gone;  // of x, y and longName: the names removed
  } cases[] = {
      {"whole records", {x, y}, {"x", "y"}},
      {"a name longer than 255 bytes", {nested, x}, {longName, "x"}},
      {"the last record cut short", {x, {"y", 1, 1, 1}}, {"x"}},
      {"the last record without its length behind", {x, {"y", 1, 1, 2}}, {"x"}},
      {"the lengths differ", {x, {"y", 1, 2}}, {"x"}},
      {"a length beyond the longest name", {x, {std::string(4096, 'y'), 4096, 4096}}, {"x"}},
      {"a length that runs past the file", {x, {"y", 3, 1}}, {"x"}},
      {"a record that is not whole ends the records", {{"y", 1, 2}, x}, {}},
      {"a name holding a NUL", {x, well_formed(std::string("y\0z", 3))}, {"x"}},
      {"a name reaching outside", {x, well_formed("..\\y")}, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = dir / UNDO_FOLDER, longPath = std::string(250, 'd') + "/" + std::string(250, 'd') + "/f";
    trees::write_tree(dir.path(), {{"x", "1"}, {"y", "2"}, {longPath, "3"}});
    std::string record("PVUNDO01\1\0\0\0\0\0\0\0", 16);
    for (const HandRecord& r : c.records) record += hand_record(r);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    harness::write_file(folder + "/RECORD", record);
    chmod((folder + "/RECORD").c_str(), 0600);
    const std::string console = dir / "console";
    EXPECT_EQ(harness::undo_in_process(dir / "none", dir.path(), console.c_str()), 0) << harness::read_file(console);
    for (const auto& [name, path] : {std::pair<std::string, std::string>{"x", "x"}, {"y", "y"}, {longName, longPath}})
      EXPECT_EQ(harness::exists(dir / path), std::find(c.gone.begin(), c.gone.end(), name) == c.gone.end())
          << path.substr(0, 8);
    EXPECT_FALSE(harness::exists(folder));
  }
}

}  // namespace

namespace {

std::pair<EntryRecord, std::string> options_entry(uint32_t options, const char* name = "") {
  std::string data(EXT_PACKAGE_OPTIONS_SIZE, '\0');
  package_options_format(options, reinterpret_cast<uint8_t*>(data.data()));
  return {entry_record_make(ENT_EXTENSION, "", "", name), data};
}

TEST(PackageOptions, TheEngineTakesTheFirstExtensionEntryAloneAndKnownBitsAlone) {
  std::string stamps(EXT_DATA_MAX, '\0');
  ExtensionData link{};
  link.kind = EXT_SYMLINK;
  link.targetLength = 1;
  link.target[0] = 'a';
  stamps.resize(extension_format(link, reinterpret_cast<uint8_t*>(stamps.data())));
  const std::pair<EntryRecord, std::string> linkEntry = {entry_record_make(ENT_EXTENSION, "", "", "L"), stamps};
  const std::pair<EntryRecord, std::string> add = harness::add_entry("F", "new");
  const struct {
    const char* what;
    std::vector<std::pair<EntryRecord, std::string>> entries;
    int status;
    bool undo;  // the run keeps its undo folder
  } cases[] = {
      {"no undo", {options_entry(PKG_OPTION_NO_UNDO), add, linkEntry}, 0, false},
      {"no options", {add, linkEntry}, 0, true},
      {"behind a base entry", {add, options_entry(0), linkEntry}, 0, true},
      {"behind an extension entry", {linkEntry, options_entry(PKG_OPTION_NO_UNDO), add}, 255, false},
      {"twice", {options_entry(0), options_entry(PKG_OPTION_NO_UNDO), add}, 255, false},
      {"an unknown bit", {options_entry(0x10), add}, 255, false},
      {"with a name", {options_entry(PKG_OPTION_NO_UNDO, "F"), add}, 255, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto r = harness::run_package_ours(harness::package_of(0, c.entries), dir.path());
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(harness::exists(dir / UNDO_FOLDER), c.undo) << c.what;
    EXPECT_EQ(harness::exists(dir / "F"), c.status == 0) << c.what;
  }
}

}  // namespace
