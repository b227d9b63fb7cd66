// parvane-build inspect for people and for scripts: the summary, the listing
// of every entry, JSON that holds what the text says and is valid UTF-8
// whatever the names' bytes, standard input as the update.
#include <gtest/gtest.h>

#include "builder/inspect/inspect.h"
#include "builder/writer/update_file.h"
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

}  // namespace

TEST(InspectCapture, Today) {
  TempDir dir;
  std::string update = fixture_update(dir);
  RunResult r = trees::run_command({trees::builder_path(), "inspect", update}, "/");
  std::fprintf(stderr, "%s", r.out.c_str());
  RunResult j = trees::run_command({trees::builder_path(), "inspect", "--json", update}, "/");
  std::fprintf(stderr, "%s", j.out.c_str());
}
