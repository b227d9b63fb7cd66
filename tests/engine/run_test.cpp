// The run sequence end to end: the built engine with a package appended, run
// in a scratch directory; transcripts compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "self_applying.h"
#include "harness.h"
#include "lh5/encoder.h"
#include "package/records.h"
#include "package/writer.h"
#include "patches.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

// Builds the uncompressed package stream that run_package takes: the header first, then the
// entries in the order given, as the engine walks them. A null password and an empty one are both
// passed on as they come. The record's entryEnd is not set here or by the callers:
// PackageStream::entry fills it in, while a test that needs a wrong one uses raw_entry.
std::vector<uint8_t> package(uint16_t flags, const char* title, const char* password,
                             const std::vector<std::pair<EntryRecord, std::string>>& entries = {}) {
  PackageStream s;
  // The header counts entries in 16 bits, so a list longer than 65535 would wrap around here
  // without a word.
  s.header(package_header_make(uint16_t(entries.size()), flags, title, password));
  for (const auto& [record, data] : entries) s.entry(record, harness::bytes(data));
  return s.bytes;
}

// Takes the transcript by value, so a caller can keep building on its own copy. All six counters
// are 0: right for runs that skip their entries or have none.
Transcript empty_report(Transcript t) { return t.report(0, 0, 0, 0, 0, 0); }

TEST(Run, EmptyPackage) {
  TempDir dir;
  // No flags, no title, no password and no entries: the least a run can succeed with.
  RunResult r = harness::run_package(package(0, "", nullptr), dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, empty_report(harness::run_start()).bytes);
  EXPECT_EQ(r.out, "");
}

// The stored title loses CR and LF only from its end, whatever their order and number: "My
// Update\r\n\r\n\n" is shown as "My Update" and "\r\n" as nothing, but "A\r\nB" keeps its inner
// line break.
TEST(Run, TitleLosesTrailingLineEndsInAnyOrder) {
  struct Case {
    const char* stored;
    const char* shown;
  } cases[] = {
      {"My Update", "My Update"},         {"My Update\r\n", "My Update"},
      {"My Update\n\r", "My Update"},     {"My Update\r\n\r\n\n", "My Update"},
      {"My Update\r", "My Update"},       {"\r\n", ""},
      {"", ""},                           {"A\r\nB", "A\r\nB"},
      {"012345678901234567890123456789012345678901234567890123456789012345",
       "012345678901234567890123456789012345678901234567890123456789012345"},
  };
  for (const auto& c : cases) {
    // The same title is run with and without PKG_SHOW_TITLE; without the flag the transcript must
    // not show it, though the header still holds it.
    for (bool show : {true, false}) {
      TempDir dir;
      RunResult r =
          harness::run_package(package(show ? PKG_SHOW_TITLE : 0, c.stored, nullptr), dir.path());
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, empty_report(harness::run_start(c.shown, show)).bytes)
          << "title " << c.stored << " shown " << show;
    }
  }
}

TEST(Run, UnknownEntryTypesAreSkippedWhole) {
  std::vector<std::pair<EntryRecord, std::string>> entries;
  // Four type bytes the engine has no action for. Each entry carries names as well, so an engine
  // that took one for a known type would leave NEWDIR or a failure in the transcript.
  for (int type : {0, 5, 7, 255}) {
    // Data that would look like records if the walk did not skip it.
    std::string data(ENTRY_RECORD_SIZE + 17, char(ENT_MKDIR));
    entries.push_back({entry_record_make(uint8_t(type), "OLD.TXT", "", "NEWDIR"), data});
  }
  TempDir dir;
  // PKG_VERIFY_FIRST adds the check ahead of the changes, so the check must pass over unknown
  // types too: OLD.TXT does not exist, and a check that looked for it would stop the run.
  RunResult r = harness::run_package(package(PKG_VERIFY_FIRST, "", nullptr, entries), dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, empty_report(harness::run_start()).bytes);
  EXPECT_TRUE(harness::tree(dir.path()).empty());
}

TEST(Run, ExtraBytesBehindARecordAreSkipped) {
  // A directory entry with data behind it; the next entry is read at entryEnd.
  std::vector<std::pair<EntryRecord, std::string>> entries = {
      {entry_record_make(ENT_MKDIR, "", "", "A"), std::string(300, 'x')},
      {entry_record_make(ENT_MKDIR, "", "", "B"), ""},
  };
  // If the walk went on right behind A's record, it would read the 300 'x' bytes as the next
  // record and B would not be made. Both directories in the transcript and a count of 2 show that
  // it jumped to entryEnd.
  TempDir dir;
  RunResult r = harness::run_package(package(0, "", nullptr, entries), dir.path());
  EXPECT_EQ(r.status, 0);
  Transcript t = harness::run_start();
  t.creating_directory("A").successful().creating_directory("B").successful();
  EXPECT_EQ(r.err, t.report(2, 0, 0, 0, 0, 0).bytes);
}

// The typed line is compared only as far as the stored password reaches. "Secret7 and more" and
// "Secret7\r" therefore match "Secret7", "Secret" does not, and an empty stored password accepts
// any line.
TEST(Run, PasswordCases) {
  struct Case {
    const char* what;
    uint16_t flags;
    const char* stored;
    const char* typed;
    bool accepted;
  } cases[] = {
      {"right", PKG_PASSWORD, "Secret7", "Secret7\n", true},
      {"right, with more characters", PKG_PASSWORD, "Secret7", "Secret7 and more\n", true},
      {"right, CR LF line end", PKG_PASSWORD, "Secret7", "Secret7\r\n", true},
      {"shorter", PKG_PASSWORD, "Secret7", "Secret\n", false},
      {"empty line", PKG_PASSWORD, "Secret7", "\n", false},
      {"no line at all", PKG_PASSWORD, "Secret7", "", false},
      {"other case", PKG_PASSWORD, "Secret7", "secret7\n", false},
      {"leading blank", PKG_PASSWORD, "Secret7", " Secret7\n", false},
      {"empty stored password, empty line", PKG_PASSWORD, "", "\n", true},
      {"empty stored password, any line", PKG_PASSWORD, "", "whatever\n", true},
      {"24 characters", PKG_PASSWORD, "abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx\n", true},
      {"24 characters, last differs", PKG_PASSWORD, "abcdefghijklmnopqrstuvwx",
       "abcdefghijklmnopqrstuvwX\n", false},
      {"stored, but not asked for", 0, "Secret7", "", true},
      {"with the title shown", PKG_PASSWORD | PKG_SHOW_TITLE, "pw", "pw\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RunResult r = harness::run_package(package(c.flags, "Title", c.stored), dir.path(), c.typed);
    // The transcript is put together by hand since a refused password stops the run in the middle
    // of the title line, before the two newlines that end it.
    Transcript t;
    t.banner().newline();
    if (c.flags & PKG_SHOW_TITLE) t.raw("Title  ");
    if (c.accepted) {
      // These newlines come only after the password is accepted, or when none is asked for; the
      // empty report follows them.
      t.newline().newline();
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(r.err, empty_report(t).bytes) << c.what;
    } else {
      t.invalid_password();
      EXPECT_EQ(r.status, 254) << c.what;
      EXPECT_EQ(r.err, t.bytes) << c.what;
    }
  }
}

// A password made in the usual way has at most 24 characters and a NUL in its 25-byte field. Here
// the field is full, so the comparison has to end at the field's size and must still count the
// last byte.
TEST(Run, PasswordFieldWithoutNulIsComparedOverAll25Bytes) {
  PackageHeader h = package_header_make(0, PKG_PASSWORD, "", nullptr);
  const char pw[] = "abcdefghijklmnopqrstuvwxy";  // 25 characters, no NUL in the field
  // The header holds the password scrambled byte by byte, so bytes written straight into the field
  // must go through the same function.
  for (int i = 0; i < 25; i++) h.password[i] = password_scramble_byte(uint8_t(pw[i]));
  // The second line typed is the first without its last letter: 24 matching characters are not
  // enough when 25 are stored.
  for (auto [typed, accepted] : {std::pair{"abcdefghijklmnopqrstuvwxy\n", true},
                                 std::pair{"abcdefghijklmnopqrstuvwx\n", false}}) {
    PackageStream s;
    s.header(h);
    TempDir dir;
    RunResult r = harness::run_package(s.bytes, dir.path(), typed);
    EXPECT_EQ(r.status, accepted ? 0 : 254) << typed;
  }
}

// 65535 is the largest entry count the 16-bit header field can hold. A 16-bit index that ran up to
// and including the count would wrap to 0 and not end.
TEST(Run, ManyUnknownEntriesRunThrough) {
  PackageStream s;
  s.header(package_header_make(65535, PKG_VERIFY_FIRST, "", nullptr));
  for (int i = 0; i < 65535; i++) s.entry(entry_record_make(9, "", "", ""));
  TempDir dir;
  RunResult r = harness::run_package(s.bytes, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, empty_report(harness::run_start()).bytes);
}

// --- Orderly stops ------------------------------------------------------------

Transcript stopped_at_start() { return Transcript().banner().unable_to_open_update(); }
// For stops at an entry: the header was read and the title line ended with its two newlines before
// the fault was met. A fault in the container or the header stops earlier, with stopped_at_start.
Transcript stopped_after_header() { return Transcript().banner().newline().newline().unable_to_open_update(); }

TEST(Run, BareEngineStops) {
  TempDir dir;
  RunResult r = harness::run_program(harness::engine_path(), dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, stopped_at_start().bytes);
}

// A self-applying file whose container is damaged in one way.
struct Container {
  const char* what;
  int64_t headerT;   // delta to the true T in the StreamHeader
  // 64 bits wide, because the delta that makes the trailer 0xFFFFFFFF does not fit in an int. With
  // T = 100 it is 4294967195, and the sum is 4294967295.
  int64_t trailerT;  // delta to the true T in the trailer
  int64_t n;         // N in the StreamHeader, -1: the true one
};

TEST(Run, DamagedContainerStops) {
  std::vector<uint8_t> stream = package(0, "", nullptr);
  // The compressed bytes themselves stay whole in all four cases; only the sizes stated about them
  // change.
  std::vector<uint8_t> packed = lh5_compress(stream.data(), stream.size());
  uint32_t t = uint32_t(packed.size());
  Container cases[] = {
      {"trailer beyond the file", 0, 1 << 30, -1},
      {"trailer of 0xFFFFFFFF", 0, int64_t(0xFFFFFFFFu) - t, -1},
      {"StreamHeader disagrees with the trailer", 1, 0, -1},
      {"N below the header size", 0, 0, 96},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string update = dir / "update";
    std::string error;
    // The true size t says how many bytes are written, while the last three numbers are what the
    // file claims: T in the header, N, and T in the trailer.
    ASSERT_TRUE(write_self_applying_raw(harness::engine_path(), update, packed.data(), t,
                                        uint32_t(t + c.headerT), c.n < 0 ? uint32_t(stream.size()) : uint32_t(c.n),
                                        uint32_t(t + c.trailerT), &error));
    TempDir work;
    RunResult r = harness::run_program(update, work.path());
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, stopped_at_start().bytes) << c.what;
  }
}

// The package header lies in the part left whole, so a run that stops does so after the title
// line. Whichever way the damage is noticed, the directory must stay empty, without even a partial
// NEW.BIN.
TEST(Run, DamagedCompressedStreamStopsBeforeAnyChange) {
  // A package that adds a file of random bytes, so its compressed stream is
  // about as long as its data. From a point on, every compressed byte is
  // overwritten with one bits: where that reaches a block header the decoder
  // reads a code-length count of 31 and fails; where it does not, the bits
  // still decode and only the added file's checksum shows the damage.
  std::string content(100000, 0);
  // A fixed generator, so the test sees the same bytes on every run. The top byte is taken: the
  // first step gives 1103527590, whose top byte is 0x41.
  uint32_t x = 1;
  for (auto& c : content) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  EntryRecord add = entry_record_make(ENT_ADD, "", "", "NEW.BIN");
  // Size and checksum are those of the undamaged content, so a mismatch can come only from the
  // bytes overwritten below.
  add.newSize = uint32_t(content.size());
  add.newChecksum = harness::checksum(content);
  std::vector<uint8_t> stream = package(0, "", nullptr, {{add, content}});
  const std::vector<uint8_t> packed = lh5_compress(stream.data(), stream.size());
  // The expected end when the damaged bits still decode: the add is tried, fails its check, counts
  // nothing and is listed.
  Transcript addFailed = harness::run_start();
  addFailed.adding("NEW.BIN").unable_to_add().report(0, 0, 0, 0, 0, 0, {"NEW.BIN"});
  int stops = 0;
  // The damage starts at one eighth of the stream, then at two, up to seven. For 100000 compressed
  // bytes and eighth 3, bytes 37500 to the end become 0xFF.
  for (int eighth = 1; eighth < 8; eighth++) {
    std::vector<uint8_t> damaged = packed;
    for (size_t i = damaged.size() * eighth / 8; i < damaged.size(); i++) damaged[i] = 0xFF;
    TempDir dir;
    std::string update = dir / "update";
    std::string error;
    // Header and trailer state the same, true size, so the container is accepted and the fault is
    // left for the decoder to find.
    ASSERT_TRUE(write_self_applying_raw(harness::engine_path(), update, damaged.data(),
                                        damaged.size(), uint32_t(damaged.size()),
                                        uint32_t(stream.size()), uint32_t(damaged.size()), &error));
    TempDir work;
    RunResult r = harness::run_program(update, work.path());
    EXPECT_TRUE(harness::tree(work.path()).empty()) << eighth;
    if (r.status == 255) {
      EXPECT_EQ(r.err, stopped_after_header().bytes) << eighth;
      stops++;
    } else {
      EXPECT_EQ(r.status, 1) << eighth;  // applied, the added file listed
      EXPECT_EQ(r.err, addFailed.bytes) << eighth;
    }
  }
  // Both outcomes are allowed for any one starting point, so without this line the test would pass
  // even if the decoder never reported a damaged stream.
  EXPECT_GT(stops, 0);
}

// Each stream has one fault in its entries behind a good header. Nothing may be changed, even
// where a good entry comes before the fault, so the whole stream has to be walked before the first
// entry is applied.
TEST(Run, UnreadablePackageStreamStops) {
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
  };
  std::vector<Case> cases;
  {
    PackageStream s;  // entryEnd behind the end of its record
    s.header(package_header_make(1, 0, "", nullptr));
    EntryRecord e = entry_record_make(ENT_MKDIR, "", "", "D");
    // entryEnd counts from the start of the stream, header included. This value is one byte short,
    // so the entry would end inside its own record.
    e.entryEnd = PACKAGE_HEADER_SIZE + ENTRY_RECORD_SIZE - 1;
    s.raw_entry(e);
    cases.push_back({"entryEnd behind the record", s.bytes});
  }
  {
    PackageStream s;  // entryEnd beyond N
    s.header(package_header_make(1, 0, "", nullptr));
    EntryRecord e = entry_record_make(ENT_MKDIR, "", "", "D");
    // The entry has no data, so its record ends exactly at N and one more byte is already outside.
    e.entryEnd = PACKAGE_HEADER_SIZE + ENTRY_RECORD_SIZE + 1;
    s.raw_entry(e);
    cases.push_back({"entryEnd beyond N", s.bytes});
  }
  {
    PackageStream s;  // more entries counted than the stream holds
    // The header counts two entries and one follows. That one is valid by itself, yet D must not
    // be made.
    s.header(package_header_make(2, 0, "", nullptr));
    s.entry(entry_record_make(ENT_MKDIR, "", "", "D"));
    cases.push_back({"entryCount beyond the stream", s.bytes});
  }
  {
    PackageStream s;  // a name without its NUL
    s.header(package_header_make(1, 0, "", nullptr));
    s.entry(entry_record_make(ENT_MKDIR, "", "", "D"));
    // The record's oldName field, all of it, without its NUL.
    std::memset(s.bytes.data() + s.bytes.size() - ENTRY_RECORD_SIZE + 1, 'A', NAME_FIELD_SIZE);
    cases.push_back({"name without NUL", s.bytes});
  }
  {
    PackageStream s;  // an update whose patch runs past its entry
    s.header(package_header_make(1, 0, "", nullptr));
    // The patch's two bytes are all the entry has, so reading on for the terminator would leave
    // the entry.
    s.entry(entry_record_make(ENT_UPDATE, "F", "", "F"), harness::bytes("\x42\x81"));
    cases.push_back({"patch without terminator", s.bytes});
  }
  for (const auto& c : cases) {
    TempDir dir;
    RunResult r = harness::run_package(c.stream, dir.path());
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, stopped_after_header().bytes) << c.what;
    EXPECT_TRUE(harness::tree(dir.path()).empty()) << c.what;
  }
}

// A title is checked as part of the header, before anything of the title line is printed, so the
// transcript is that of a stop at the start and not of one at an entry.
TEST(Run, TitleWithoutNulStops) {
  PackageHeader h = package_header_make(0, PKG_SHOW_TITLE, "", nullptr);
  std::memset(h.title, 'T', TITLE_FIELD_SIZE);
  PackageStream s;
  s.header(h);
  TempDir dir;
  RunResult r = harness::run_package(s.bytes, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, stopped_at_start().bytes);
}

}  // namespace

namespace {

// --- What the exit status tells -------------------------------------------------

TEST(Run, ExitStatusTellsWhetherAnyEntryFailed) {
  // The two contents differ in length as well as in bytes, 13 against 14, so neither can pass for
  // the other.
  const std::string oldData = "old contents\n", newData = "new contents!\n";
  auto update = [&](const char* name) { return harness::update_entry(name, "", name, oldData, newData); };
  // A directory to be made is named in the new name, a file or directory to be removed in the old
  // one.
  auto plain = [](uint8_t type, const char* name) {
    return std::pair{type == ENT_MKDIR ? entry_record_make(type, "", "", name) : entry_record_make(type, name, "", ""),
                     std::string()};
  };
  auto corrupt = update("CORRUPT");
  // The old file still matches its record, so the patch is applied, and only the check of the
  // result fails.
  corrupt.first.newChecksum++;
  auto badAdd = harness::add_entry("BADADD", "data");
  // The record now promises 5 bytes while the entry carries 4.
  badAdd.first.newSize++;
  struct Case {
    const char* what;
    std::pair<EntryRecord, std::string> entry;
    int status;
  } cases[] = {
      {"an update", update("OLD"), 0},
      {"an update already done", update("NEW"), 0},
      {"an add", harness::add_entry("ADDED", "data"), 0},
      {"a delete", plain(ENT_DELETE, "OLD"), 0},
      {"a directory made", plain(ENT_MKDIR, "DIR"), 0},
      {"a directory removed", plain(ENT_RMDIR, "EMPTY"), 0},
      {"an update of a missing file", update("MISSING"), 1},
      {"an update whose result is corrupt", corrupt, 1},
      {"an add of the wrong size", badAdd, 1},
      {"a directory where a file stands", plain(ENT_MKDIR, "OLD"), 1},
      {"a directory that still holds a file", plain(ENT_RMDIR, "FULL"), 1},
      {"a name outside", plain(ENT_DELETE, "..\\OUT"), 1},
  };
  for (const auto& c : cases) {
    // A fresh tree for every case, since an entry that succeeds changes or removes what a later
    // one expects to find.
    TempDir dir;
    harness::write_file(dir / "OLD", oldData);
    harness::write_file(dir / "NEW", newData);
    harness::write_file(dir / "CORRUPT", oldData);
    mkdir((dir / "EMPTY").c_str(), 0777);
    mkdir((dir / "FULL").c_str(), 0777);
    harness::write_file(dir / "FULL/F", "f");
    RunResult r = harness::run_package(harness::package_of(0, {c.entry}), dir.path());
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    // The failure list must appear exactly when the status is not 0, so the status and the
    // transcript cannot tell different stories.
    EXPECT_EQ(r.err.find(harness::MESSAGES[MSG_FAILED_LIST]) != std::string::npos, c.status != 0) << c.what;
  }
}

TEST(Run, FailureListSaysHowManyNamesItCouldNotHold) {
  // 300 missing files of the longest names a record holds: 125 records of
  // 131 bytes fill the 16384-byte list, the other 175 are counted.
  std::vector<std::pair<EntryRecord, std::string>> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 300; i++) {
    char prefix[8];
    // Three digits keep the names distinct, and with the filler they come to NAME_FIELD_SIZE - 1
    // characters, which leaves one byte for the NUL.
    snprintf(prefix, sizeof prefix, "%03d", i);
    std::string name = prefix + std::string(NAME_FIELD_SIZE - 1 - 3, 'n');
    names.push_back(name);
    entries.push_back(harness::update_entry(name.c_str(), "", name.c_str(), "old", "new"));
  }
  // The list keeps the first names that fail. 125 records take 16375 bytes, and the 9 left over
  // cannot hold another 131.
  std::vector<std::string> held(names.begin(), names.begin() + 125);
  Transcript list;
  list.failure_list(held).files_not_listed(175).newline();
  // Without the flag the run tries every update and ends with 1; with PKG_VERIFY_FIRST the check
  // finds the missing files and ends it with 253. The transcripts differ before the list, so only
  // their tails are compared.
  for (uint16_t flags : {uint16_t(0), PKG_VERIFY_FIRST}) {
    TempDir dir;
    RunResult r = harness::run_package(harness::package_of(flags, entries), dir.path());
    // Both runs end with the list and two line breaks.
    std::string tail = list.bytes + "\r\n \r\n ";
    ASSERT_GE(r.err.size(), tail.size()) << flags;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << flags;
    EXPECT_EQ(r.status, flags ? 253 : 1) << flags;
  }
}

// --- One run at a time --------------------------------------------------------------

TEST(Run, ASecondRunInTheSameDirectoryStopsChangingNothing) {
  // The first run waits at its password prompt, holding the installation.
  TempDir dir, scratch;
  harness::write_file(dir / "F", "old contents\n");
  std::string update = scratch / "update";
  // The update lies in scratch, outside the directory it is run in. It has a password so that the
  // first run can be held at a known point, and two entries whose effects are easy to see.
  harness::make_update(update, package(PKG_PASSWORD, "", "pw",
                                       {harness::update_entry("F", "", "F", "old contents\n", "new contents!\n"),
                                        {entry_record_make(ENT_MKDIR, "", "", "D"), ""}}));
  int keyboard[2];
  // A pipe in place of the keyboard: while its write end is open and nothing is sent, the first
  // run's read neither returns nor sees the end of its input.
  ASSERT_EQ(pipe(keyboard), 0);
  std::string firstErr = scratch / "first.err";
  pid_t first = fork();
  if (first == 0) {
    dup2(keyboard[0], 0);
    int err = open(firstErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    // Otherwise the child would itself hold a write end of its own input, and closing the parent's
    // would not end it.
    close(keyboard[1]);
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    execl(update.c_str(), update.c_str(), (char*)nullptr);
    _exit(121);
  }
  close(keyboard[0]);
  // The first run has printed its banner, and so taken the lock, once its
  // title line is out.
  for (int i = 0; i < 500 && harness::read_file(firstErr).size() < Transcript().banner().newline().bytes.size(); i++)
    usleep(10000);
  // The second run gets the right password, so only the lock can be what stops it.
  RunResult second = harness::run_program(update, dir.path(), "pw\n");
  EXPECT_EQ(second.status, 252);
  // The refusal comes straight after the banner, before the title line and the password.
  EXPECT_EQ(second.err, Transcript().banner().another_update_running().bytes);
  EXPECT_EQ(harness::read_file(dir / "F"), "old contents\n");
  EXPECT_FALSE(harness::exists(dir / "D"));
  // Lets the first run go on: it must finish its update as if the second had not been started.
  ASSERT_EQ(write(keyboard[1], "pw\n", 3), 3);
  close(keyboard[1]);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << harness::read_file(firstErr);
  EXPECT_EQ(harness::read_file(dir / "F"), "new contents!\n");
  // Once it is over, the next run goes ahead.
  EXPECT_EQ(harness::run_program(update, dir.path(), "pw\n").status, 0);
}

}  // namespace
