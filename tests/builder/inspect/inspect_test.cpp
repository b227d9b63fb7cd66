// parvane-build inspect for people and for scripts: the summary, the listing
// of every entry, JSON that holds what the text says and is valid UTF-8
// whatever the names' bytes, standard input as the update.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/checks/target.h"
#include "builder/inspect/inspect.h"
#include "builder/writer/update_file.h"
#include "self_applying.h"
#include "harness.h"
#include "patches.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;

namespace {

// A small package of the base format, written by hand so that its listing
// depends on nothing the builder chooses: an update, two adds (one whose
// name is Latin-1, not UTF-8), a directory made, a file and a directory
// removed.
std::string fixture_update(const TempDir& dir) {
  EntryRecord mkdir = entry_record_make(ENT_MKDIR, "", "", "docs");
  EntryRecord del = entry_record_make(ENT_DELETE, "old.txt", "", "");
  EntryRecord rmdir = entry_record_make(ENT_RMDIR, "tmp", "", "");
  const std::vector<std::pair<EntryRecord, std::string>> entries = {
      {mkdir, ""},
      harness::update_entry("app.exe", "", "app.exe", "version one of the program", "version two of the program!"),
      harness::add_entry("docs\\readme.txt", "read me\n"),
      harness::add_entry("caf\xE9.txt", "a name in Latin-1\n"),
      {del, ""},
      {rmdir, ""}};
  PackageStream s;
  s.header(package_header_make(uint16_t(entries.size()), PKG_SHOW_TITLE | PKG_VERIFY_FIRST, "Caf\xE9 2.0", nullptr));
  for (const auto& [record, data] : entries) s.entry(record, harness::bytes(data));
  std::string path = dir / "update", error;
  EXPECT_TRUE(write_self_applying_file(harness::engine_path(), path, s.bytes, 5, &error)) << error;
  return path;
}


// The entries' lines of the listing as they were before the summary came:
// --list keeps them byte for byte.
const char* const FIXTURE_ENTRIES =
    "1. mkdir docs\n"
    "2. update app.exe\n"
    "     old 26 bytes, checksum 0xE7B6; new 27 bytes, checksum 0x717F, 2025-01-01 12:00:00\n"
    "     patch 25 bytes, 3 commands: copied 8, inserted 1, replaced 18, skipped 0\n"
    "3. add docs\\readme.txt\n"
    "     8 bytes, checksum 0x1F98, 2025-01-01 12:00:00\n"
    "4. add caf\xE9.txt\n"
    "     18 bytes, checksum 0xE1E9, 2025-01-01 12:00:00\n"
    "5. delete old.txt\n"
    "6. rmdir tmp\n";

std::string lines_from(const std::string& text, const std::string& start) {
  size_t at = text.find("\n" + start);
  return at == std::string::npos ? "" : text.substr(at + 1);
}

// Runs python3's json module, which refuses text that is not UTF-8, on
// json; its output is what the script prints.
RunResult python_json(const TempDir& dir, const std::string& json, const std::string& script) {
  harness::write_file(dir / "listing.json", json);
  return trees::run_command({"/usr/bin/python3", "-c",
                             "import json,sys\n"
                             "d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8', 'strict'))\n" + script,
                             dir / "listing.json"},
                            "/");
}

}  // namespace

TEST(Inspect, TheSummarySaysWhatTheUpdateDoesInAFewLines) {
  TempDir dir;
  std::string update = fixture_update(dir);
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(update, &u, nullptr, &error)) << error;
  struct stat engine;
  ASSERT_EQ(stat(harness::engine_path().c_str(), &engine), 0);
  RunResult r = trees::run_command({trees::builder_path(), "inspect", update}, "/");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, builder::inspect_text(u, false));
  const std::string engineSize = std::to_string(engine.st_size);
  EXPECT_EQ(lines_from(r.out, "engine:"),
            "engine:   " + engineSize + " bytes, ELF 64-bit little-endian, " +
                builder::machine_name(u.target.machine) + " (" + builder::native_target() + ")" +
                "\n"
                "title:    \"Caf\xE9 2.0\"\n"
                "flags:    0x0009 show-title verify-first\n"
                "digest:   none (a package of the base format)\n"
                "signed:   none (no " + update + ".minisig)\n"
                "names:    compared without regard to case\n"
                "files:    reads 26 bytes of old versions, writes 53 bytes of new ones\n"
                "entries:  6\n"
                "          1 update\n"
                "          2 adds\n"
                "          1 delete\n"
                "          1 directory made\n"
                "          1 directory removed\n");
  EXPECT_EQ(r.out.rfind("file:     " + std::to_string(u.fileSize) + " bytes: engine " + engineSize + ", package ", 0),
            0u)
      << r.out;
  // A signature beside the file is named, not checked.
  harness::write_file(update + ".minisig", "untrusted comment: not checked\n");
  r = trees::run_command({trees::builder_path(), "inspect", update}, "/");
  EXPECT_NE(r.out.find("signed:   " + update + ".minisig beside it (inspect does not check it)\n"), std::string::npos)
      << r.out;
}

TEST(Inspect, ListShowsEveryEntryAsTheListingAlwaysHas) {
  TempDir dir;
  std::string update = fixture_update(dir);
  RunResult summary = trees::run_command({trees::builder_path(), "inspect", update}, "/");
  for (const char* option : {"--list", "-v"}) {
    RunResult r = trees::run_command({trees::builder_path(), "inspect", option, update}, "/");
    ASSERT_EQ(r.status, 0) << option << ": " << r.err;
    EXPECT_EQ(r.out, summary.out + FIXTURE_ENTRIES) << option;
  }
}

// The JSON holds what the text says, the sizes of the engine alike, and is
// UTF-8 however the names are spelt: a Latin-1 name reads with U+FFFD and
// comes byte for byte in its _bytes member.
TEST(Inspect, JsonEqualsTheTextAndIsUtf8) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing (apt-get install python3)";
  TempDir dir;
  std::string update = fixture_update(dir);
  builder::InspectedUpdate u;
  std::string error;
  ASSERT_TRUE(builder::inspect_update(update, &u, nullptr, &error)) << error;
  for (bool list : {false, true}) {
    SCOPED_TRACE(list ? "--list" : "the summary");
    std::vector<std::string> argv = {trees::builder_path(), "inspect", "--json", update};
    if (list) argv.insert(argv.begin() + 2, "--list");
    RunResult r = trees::run_command(argv, "/");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, builder::inspect_json(u, list));
    RunResult check = python_json(dir, r.out,
                                  "print(d['fileSize'], d['engineSize'], d['digestBlockSize'], d['packageSize'])\n"
                                  "print(d['title'], d['title_bytes'])\n"
                                  "print(d['signature']['present'], d['oldBytes'], d['newBytes'])\n"
                                  "print(' '.join('%s=%d' % kv for kv in sorted(d['kinds'].items()) if kv[1]))\n"
                                  "for e in d.get('entries', []): print(e['type'], e['newName'], e.get('newName_bytes'))\n");
    ASSERT_EQ(check.status, 0) << check.err;
    const std::string text = builder::inspect_text(u, list);
    std::string expect = std::to_string(u.fileSize) + " " + std::to_string(u.image_size()) + " 0 " +
                         std::to_string(u.fileSize - u.engineSize) +
                         "\n"
                         "Caf\xEF\xBF\xBD 2.0 436166e920322e30\n"
                         "False 26 53\n"
                         "add=2 delete=1 mkdir=1 rmdir=1 update=1\n";
    if (list)
      expect += "mkdir docs None\nupdate app.exe None\nadd docs\\readme.txt None\n"
                "add caf\xEF\xBF\xBD.txt 636166e92e747874\ndelete  None\nrmdir  None\n";
    EXPECT_EQ(check.out, expect);
    // The text says the same engine size.
    EXPECT_NE(text.find("engine " + std::to_string(u.image_size()) + ", "), std::string::npos) << text;
  }
}

TEST(Inspect, ReadsTheUpdateFromStandardInput) {
  TempDir dir;
  std::string update = fixture_update(dir);
  RunResult file = trees::run_command({trees::builder_path(), "inspect", "--list", update}, "/");
  ASSERT_EQ(file.status, 0) << file.err;
  // Through a pipe, which has no size and cannot be read twice.
  RunResult piped = trees::run_command(
      {"/bin/sh", "-c", "cat \"$1\" | \"$0\" inspect --list -", trees::builder_path(), update}, "/");
  ASSERT_EQ(piped.status, 0) << piped.err;
  const std::string from = "engine:";
  std::string expect = lines_from(file.out, from);
  size_t at = expect.find("signed:   ");
  expect.replace(at, expect.find('\n', at) - at, "signed:   not looked for (standard input)");
  EXPECT_EQ(lines_from(piped.out, from), expect);
  EXPECT_EQ(piped.out.substr(0, piped.out.find('\n')), file.out.substr(0, file.out.find('\n')));
  // What is no update is refused under the name of standard input.
  RunResult nothing = trees::run_command({"/bin/sh", "-c", "printf abc | \"$0\" inspect -", trees::builder_path()}, "/");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("parvane-build: error: standard input: no package appended"), std::string::npos)
      << nothing.err;
}
