// The seed installation and packages.
#include "seed_tree.h"

#include <sys/stat.h>

#include "harness.h"
#include "patches.h"
#include "package/writer.h"

namespace hardening {

namespace {

// Text-like content that compresses as real files do: lines of words drawn
// with a fixed generator.
std::string text(uint32_t seed, size_t size) {
  // The draw in text() takes its modulus from the array itself, so words can be added freely, but
  // any change alters every generated file, and with it the patches and the seeds made from them.
  static const char* const words[] = {"update", "file",  "version", "patch", "table", "entry",
                                      "system", "disk",  "record",  "old",   "new",   "stream",
                                      "block",  "check", "window",  "name",  "size",  "copy"};
  std::string s;
  // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same text on every machine.
  // The multiplier is odd, so two different seeds never start from the same x.
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    // The word comes from the upper half of x, because the low bits of such a generator repeat
    // after short periods.
    s += words[(x >> 16) % (sizeof words / sizeof *words)];
    s += (x >> 8) % 9 == 0 ? "\r\n" : " ";
  }
  // The loop ends on a whole word and may overshoot; the cut makes the length exact. A shorter
  // text of the same seed is therefore a prefix of a longer one.
  s.resize(size);
  return s;
}

// Bytes that do not compress, so that a package holding them is longer than
// one refill of compressed input.
std::string noise(uint32_t seed, size_t size) {
  std::string s(size, 0);
  // The state must not be zero, since xorshift would then yield zeros for good. The constant plus
  // a 32-bit seed can neither wrap nor reach zero.
  uint64_t x = seed + 0x9E3779B97F4A7C15ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x >> 24);
  }
  return s;
}

// A new version: some lines changed, a run inserted, a run removed.
std::string edit(std::string s, uint32_t seed) {
  // Offsets count in the old content, before anything moves. With seed 1 the first change is at
  // offset 1 and writes 'C' (1 + 1 = 2 behind 'A'), the next is at 612 and writes 'P'.
  for (size_t i = seed % 97; i < s.size(); i += 611) s[i] = char('A' + (i + seed) % 26);
  // Content of 400 bytes or less keeps its length here. For the 6000 bytes of APP.EXE, 120 bytes
  // go at offset 2000, then 150 come in at 2940, the middle of the remaining 5880, which gives
  // 6030.
  if (s.size() > 400) s.erase(s.size() / 3, 120);
  s.insert(s.size() / 2, text(seed + 77, 150));
  return s;
}

// Members are initialised in the order of their declaration, so each old version must stand before
// the new one that edit() derives from it.
struct Files {
  std::string app = text(1, 6000), appNew = edit(app, 1);
  std::string readme = text(2, 1800), readmeNew = edit(readme, 2);
  std::string table = text(3, 2500), tableNew = edit(table, 3);
  std::string lib = noise(4, 1500), libNew = edit(lib, 4);
  std::string confNew = text(5, 400);  // the installed CONF.INI is already new
  std::string oldDat = "to be deleted\r\n";
  std::string added = text(6, 900), inner = text(7, 300), big = noise(8, 30000);
};
// Built once, on first use. The tree, the packages and the expected result all draw on this one
// object, which is why the patches fit the files laid out.
const Files& files() {
  static const Files f;
  return f;
}

}  // namespace

const std::map<std::string, std::string>& seed_tree() {
  static const std::map<std::string, std::string> tree = [] {
    const Files& f = files();
    return std::map<std::string, std::string>{
        {"APP.EXE", f.app},       {"README.TXT", f.readme}, {"DATA/", ""},
        {"DATA/TABLE.DAT", f.table}, {"SUB/", ""},          {"SUB/DEEP/", ""},
        {"SUB/DEEP/LIB.DLL", f.lib}, {"CONF.INI", f.confNew}, {"OLD.DAT", f.oldDat},
        {"EMPTY/", ""}};
  }();
  return tree;
}

void lay_seed_tree(const std::string& dir) {
  // The map is sorted, and "SUB/" sorts before "SUB/DEEP/" and that before "SUB/DEEP/LIB.DLL", so
  // each directory exists before anything is put into it.
  for (const auto& [path, content] : seed_tree()) {
    if (path.back() == '/')
      mkdir((dir + "/" + path).c_str(), 0777);
    else
      harness::write_file(dir + "/" + path, content);
  }
}

std::vector<uint8_t> sample_package() {
  const Files& f = files();
  // Order matters: NEWDIR is made before the entry that adds a file inside it. Names use '\\'
  // here, but '/' in the trees.
  return harness::package_of(
      0, {
             harness::update_entry("APP.EXE", "APP.BAK", "APP.EXE", f.app, f.appNew),
             harness::update_entry("README.TXT", "", "README.NEW", f.readme, f.readmeNew),
             harness::update_entry("DATA\\TABLE.DAT", "", "DATA\\TABLE.DAT", f.table, f.tableNew),
             {entry_record_make(ENT_MKDIR, "", "", "NEWDIR"), ""},
             harness::add_entry("NEWDIR\\INNER.TXT", f.inner),
             harness::add_entry("ADDED.TXT", f.added),
             {entry_record_make(ENT_DELETE, "OLD.DAT", "", ""), ""},
             {entry_record_make(ENT_RMDIR, "EMPTY", "", ""), ""},
         });
}

// Kept by hand in step with sample_package(): a change to one needs the same change in the other.
// README.TXT stays as it was, because its update writes to README.NEW.
std::map<std::string, std::string> sample_result() {
  const Files& f = files();
  std::map<std::string, std::string> t = seed_tree();
  t["APP.EXE"] = f.appNew;
  t["APP.BAK"] = f.app;
  t["README.NEW"] = f.readmeNew;
  t["DATA/TABLE.DAT"] = f.tableNew;
  t["NEWDIR/"] = "";
  t["NEWDIR/INNER.TXT"] = f.inner;
  t["ADDED.TXT"] = f.added;
  t.erase("OLD.DAT");
  t.erase("EMPTY/");
  return t;
}

// Contents found in both trees appear twice, which does no harm to a caller that only searches the
// list.
std::vector<std::string> sample_contents() {
  std::vector<std::string> c;
  for (const auto& [path, content] : seed_tree()) c.push_back(content);
  for (const auto& [path, content] : sample_result()) c.push_back(content);
  return c;
}

// make_seeds uses each name as a file name in several corpora, so names must be unique, or a later
// seed overwrites an earlier one, and must hold no '/'.
std::vector<SeedPackage> seed_packages() {
  const Files& f = files();
  std::vector<SeedPackage> seeds;
  seeds.push_back({"every-entry-type", sample_package()});

  {
    PackageStream s;
    // The first argument is the entry count and has to match the entry() calls below, here two.
    s.header(package_header_make(2, PKG_VERIFY_FIRST | PKG_SHOW_TITLE, "Seed update 1.1\r\n", nullptr));
    auto app = harness::update_entry("APP.EXE", "APP.BAK", "APP.EXE", f.app, f.appNew);
    // The patch leads from the first 380 bytes of the text to all 400, while the installed file
    // already holds the 400.
    auto conf = harness::update_entry("CONF.INI", "", "CONF.INI", text(5, 380), f.confNew);
    s.entry(app.first, harness::bytes(app.second));
    s.entry(conf.first, harness::bytes(conf.second));
    seeds.push_back({"verify-title-up-to-date", s.bytes});
  }
  // The entry gives LIB.DLL without a directory, though the tree holds it only as
  // SUB/DEEP/LIB.DLL.
  seeds.push_back({"search-subdirs",
                   harness::package_of(PKG_SEARCH_SUBDIRS | PKG_VERIFY_FIRST,
                                       {harness::update_entry("LIB.DLL", "LIB.OLD", "LIB.DLL", f.lib,
                                                              f.libNew)})});
  {
    PackageStream s;
    s.header(package_header_make(1, PKG_PASSWORD | PKG_DELETE_BACKUP | PKG_SHOW_TITLE, "Locked",
                                 "FUZZ"));
    auto app = harness::update_entry("APP.EXE", "APP.BAK", "APP.EXE", f.app, f.appNew);
    s.entry(app.first, harness::bytes(app.second));
    seeds.push_back({"password-delete-backup", s.bytes});
  }
  {
    PackageStream s;
    s.header(package_header_make(0, PKG_PASSWORD, "", "OTHER"));
    seeds.push_back({"wrong-password", s.bytes});
  }
  // No seed file is called MISSING.EXE. The add behind it is sound, so a run that went on
  // regardless would show by leaving ADDED.TXT.
  seeds.push_back({"verify-missing-target",
                   harness::package_of(PKG_VERIFY_FIRST,
                                       {harness::update_entry("MISSING.EXE", "", "MISSING.EXE", f.app,
                                                              f.appNew),
                                        harness::add_entry("ADDED.TXT", f.added)})});
  {
    // Entry types without an operation, bytes behind a patch terminator, an
    // empty add, a delete of a file that is not there, a wrong checksum.
    PackageStream s;
    s.header(package_header_make(6, 0, "", nullptr));
    s.entry(entry_record_make(5, "APP.EXE", "", "APP.EXE"), harness::bytes("ignored"));
    s.entry(entry_record_make(200, "", "", ""), harness::bytes(std::string(300, 'x')));
    auto readme = harness::update_entry("README.TXT", "", "README.TXT", f.readme, f.readmeNew);
    s.entry(readme.first, harness::bytes(readme.second + "trailing bytes"));
    s.entry(harness::add_entry("EMPTY.TXT", "").first);
    s.entry(entry_record_make(ENT_DELETE, "NOT.THERE", "", ""));
    auto table = harness::update_entry("DATA\\TABLE.DAT", "", "DATA\\TABLE.DAT", f.table, f.tableNew);
    // XOR with a nonzero mask changes the checksum whatever its value, 0x1234 to 0x4761 for
    // instance, while the patch bytes stay intact.
    table.first.newChecksum ^= 0x5555;
    s.entry(table.first, harness::bytes(table.second));
    seeds.push_back({"odd-entries", s.bytes});
  }
  {
    PackageStream s;
    s.header(package_header_make(0, 0, "", nullptr));
    seeds.push_back({"no-entries", s.bytes});
  }
  // The second record lies behind 30000 bytes of noise, so reaching it takes the reader through
  // all of them.
  seeds.push_back({"large-add",
                   harness::package_of(0, {harness::add_entry("BIG.BIN", f.big),
                                           harness::update_entry("SUB\\DEEP\\LIB.DLL", "", "SUB\\DEEP\\LIB.DLL",
                                                                 f.lib, f.libNew)})});
  return seeds;
}

}  // namespace hardening
