// The engine's arguments, and what it shows on a terminal: the built engine
// with a package appended, run with arguments, or on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "patches.h"

using harness::RunResult;
using harness::TempDir;
using harness::Transcript;

namespace {

// The two texts differ in length as well, 13 bytes against 14, so patching F.EXE changes its size
// and not just its bytes.
const std::string OLD = "old contents\n", NEW = "new contents!\n";

// An installation and an update that does one of each kind of entry to it.
struct Installation {
  // Members are initialised in the order they are declared, so scratch has to stay above update,
  // whose path is made from it. Keeping the update file out of dir also keeps it out of files(),
  // which lists the installation alone.
  TempDir dir, scratch;
  std::string update = scratch / "update";
  // The flags and the password go straight into the package header; a test that passes
  // PKG_PASSWORD gives the password here too.
  explicit Installation(uint16_t flags = 0, const char* password = nullptr) {
    harness::write_file(dir / "F.EXE", OLD);
    harness::write_file(dir / "GONE.TXT", "gone");
    mkdir((dir / "EMPTY").c_str(), 0777);
    PackageStream s;
    // The 5 matches the five entries streamed below, so an entry added to or taken from that list
    // needs it changed as well.
    s.header(package_header_make(5, flags, "", password));
    // The order of these entries is the order of the lines in the transcripts that the tests below
    // expect: F.EXE, NEW.TXT, GONE.TXT, DIR, EMPTY. Entries that carry no data are paired with an
    // empty string.
    for (const auto& [record, data] :
         std::vector<std::pair<EntryRecord, std::string>>{harness::update_entry("F.EXE", "", "F.EXE", OLD, NEW),
                                                          harness::add_entry("NEW.TXT", "added"),
                                                          {entry_record_make(ENT_DELETE, "GONE.TXT", "", ""), ""},
                                                          {entry_record_make(ENT_MKDIR, "", "", "DIR"), ""},
                                                          {entry_record_make(ENT_RMDIR, "EMPTY", "", ""), ""}})
      s.entry(record, harness::bytes(data));
    harness::make_update(update, s.bytes);
  }
  std::map<std::string, std::string> files() const { return harness::tree(dir.path()); }
};

// Each case runs in a fresh installation with work still to do, so an argument that was wrongly
// ignored would let the update run and show as a changed tree.
TEST(Arguments, HelpVersionAndErrorsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // With status 0, an empty out stands for the whole help text, so only --version spells its
    // line out. With status 2, err is the argument that gets the blame: for "--version --help" it
    // is the second one, because the first is valid by itself.
    std::string out, err;  // err: the part after the program's name
  } cases[] = {
      {{"--help"}, 0, "", ""},
      {{"-h"}, 0, "", ""},
      {{"--version"}, 0, "Parvane update engine " PARVANE_VERSION_TEXT "\n", ""},
      {{"-n"}, 2, "", "-n"},
      {{"--helpme"}, 2, "", "--helpme"},
      {{""}, 2, "", ""},
      {{"--check", "extra"}, 2, "", "extra"},
      {{"install"}, 2, "", "install"},
      {{"--version", "--help"}, 2, "", "--help"},
  };
  for (const auto& c : cases) {
    Installation inst;
    auto before = inst.files();
    std::vector<std::string> argv = {inst.update};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = harness::run_command(argv, inst.dir.path());
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(inst.files(), before) << what;
    if (c.status == 0) {
      // The help names the program by the path it was started with, so the expected text is put
      // together for each installation.
      std::string help = std::string(harness::MESSAGES[MSG_USAGE]) + inst.update + harness::MESSAGES[MSG_HELP];
      EXPECT_EQ(r.out, c.out.empty() ? help : c.out) << what;
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, inst.update + harness::unknown_argument(c.err)) << what;
    }
  }
}

// The expected transcript names each entry but has no "successful" after it, since nothing is
// done. The package's own verify flag must not add a second pass: both flag values expect the same
// bytes.
TEST(Arguments, CheckShowsWhatTheUpdateWouldDoAndChangesNothing) {
  // With or without the package's own verify pass.
  for (uint16_t flags : {uint16_t(0), PKG_VERIFY_FIRST}) {
    Installation inst(flags);
    auto before = inst.files();
    RunResult r = harness::run_command({inst.update, "--check"}, inst.dir.path());
    Transcript t;
    t.banner().newline().newline();
    t.verifying("F.EXE").verified().adding("NEW.TXT").deleting("GONE.TXT");
    t.creating_directory("DIR").deleting_directory("EMPTY").check_complete().newline().newline();
    EXPECT_EQ(r.status, 0) << flags;
    EXPECT_EQ(r.err, t.bytes) << flags;
    EXPECT_EQ(inst.files(), before) << flags;

    // Run elsewhere, it finds the file to patch missing.
    TempDir wrong;
    // Only F.EXE counts as a failure in the empty directory. GONE.TXT and EMPTY are missing there
    // too, yet their lines stay the same and the failure list holds one name; the status becomes
    // 253.
    r = harness::run_command({inst.update, "--check"}, wrong.path());
    Transcript w;
    w.banner().newline().newline();
    w.verifying("F.EXE").invalid_file().adding("NEW.TXT").deleting("GONE.TXT");
    w.creating_directory("DIR").deleting_directory("EMPTY").invalid_or_missing_files();
    w.failure_list({"F.EXE"}).newline().newline();
    EXPECT_EQ(r.status, 253) << flags;
    EXPECT_EQ(r.err, w.bytes) << flags;
    EXPECT_TRUE(harness::tree(wrong.path()).empty()) << flags;
  }
}

// -C DIR and --directory: the run works in DIR exactly as if started there,
// wherever it was started, for a check too.
TEST(Arguments, DirectoryRunsThereAsIfStartedThere) {
  // The tree that all five entries leave: a directory is listed with a trailing slash and no
  // contents, and GONE.TXT and EMPTY are gone.
  const std::map<std::string, std::string> updated = {{"DIR/", ""}, {"F.EXE", NEW}, {"NEW.TXT", "added"}};
  struct Case {
    std::vector<std::string> args;  // DIR stands for the installation
    bool relative;                  // started in its parent, DIR its base name
  } cases[] = {
      {{"-C", "DIR"}, false},
      {{"-C", "DIR"}, true},
      {{"--directory=DIR"}, false},
      {{"--directory", "DIR"}, true},
  };
  for (const auto& c : cases) {
    Installation inst;
    TempDir elsewhere;  // an installation of its own, left as it is
    // It holds the same old F.EXE on purpose: a run that ignored the option would find a file it
    // can patch here, and the last check of the loop would see it changed.
    harness::write_file(elsewhere / "F.EXE", OLD);
    std::string dir = inst.dir.path(), start = elsewhere.path();
    if (c.relative) {
      // Splits the path at its last slash: /tmp/abc gives the start directory /tmp and the
      // argument abc. The start must be taken first, because the next line overwrites dir.
      start = dir.substr(0, dir.rfind('/'));
      dir = dir.substr(dir.rfind('/') + 1);
    }
    std::vector<std::string> argv = {inst.update};
    for (std::string a : c.args) {
      // The search is case-sensitive, so "--directory=DIR" has only its value replaced and
      // "--directory" passes through as it is.
      if (size_t at = a.find("DIR"); at != std::string::npos) a.replace(at, 3, dir);
      argv.push_back(a);
    }
    std::string what = argv[1] + (c.relative ? " relative" : " absolute");
    auto before = inst.files();
    // The check first: the same lines as in the installation, nothing changed.
    std::vector<std::string> check = argv;
    // Goes in after the program's name, giving for example: update --check -C dir. Both check runs
    // have to come before the real one, while the files are still in their old version.
    check.insert(check.begin() + 1, "--check");
    RunResult r = harness::run_command(check, start);
    RunResult here = harness::run_command({inst.update, "--check"}, inst.dir.path());
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, here.err) << what;
    EXPECT_EQ(inst.files(), before) << what;

    r = harness::run_command(argv, start);
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(inst.files(), updated) << what;
    EXPECT_EQ(harness::tree(elsewhere.path()), (std::map<std::string, std::string>{{"F.EXE", OLD}})) << what;
  }
}

TEST(Arguments, DirectoryThatCannotBeEnteredChangesNothing) {
  Installation inst;  // started in the installation: it stays as it is
  // Lies in scratch, not in the installation, so it is no part of the tree that is compared.
  harness::write_file(inst.scratch / "FILE", "a file");
  auto before = inst.files();
  // In the rows below, / binds tighter than +, so each path is joined before the text around it is
  // added. An empty value after "--directory=" is refused like a missing one, and a repeated
  // option is reported as an unknown argument.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // after the program's name
  } cases[] = {
      {{"-C", inst.scratch / "MISSING"},
       harness::MESSAGES[MSG_DIRECTORY_REFUSED] + inst.scratch / "MISSING" + ": No such file or directory\n"},
      {{"--check", "--directory=" + inst.scratch / "FILE"},
       harness::MESSAGES[MSG_DIRECTORY_REFUSED] + inst.scratch / "FILE" + ": Not a directory\n"},
      {{"-C"}, harness::directory_must_follow("-C")},
      {{"--check", "--directory"}, harness::directory_must_follow("--directory")},
      {{"--directory="}, harness::directory_must_follow("--directory=")},
      // One directory only, and help stands alone.
      {{"-C", inst.dir.path(), "-C", inst.dir.path()}, harness::unknown_argument("-C")},
      {{"--help", "-C", inst.dir.path()}, harness::unknown_argument("-C")},
      {{"-C", inst.dir.path(), "--check", "--check"}, harness::unknown_argument("--check")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {inst.update};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = harness::run_command(argv, inst.dir.path());
    EXPECT_EQ(r.status, 2) << argv[1];
    EXPECT_EQ(r.out, "") << argv[1];
    EXPECT_EQ(r.err, inst.update + c.err) << argv[1];
    EXPECT_EQ(inst.files(), before) << argv[1];
  }
}

// --- On a terminal ------------------------------------------------------------------

// Everything the terminal shows within a short wait.
std::string drain(int fd, int waitMs = 200) {
  // The wait starts again after each piece that arrives, so this returns once the terminal has
  // been silent for waitMs, not after waitMs in total. A caller that expects output later has to
  // call it again.
  std::string out;
  char buf[4096];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN) != 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// A pseudo-terminal, its output passed as written.
struct Terminal {
  // The test keeps its own slave end open for the whole run. Through it the terminal's settings
  // can be read while the engine runs, and the master does not report a hang-up when the engine
  // exits.
  int master = -1, slave = -1;
  Terminal() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave, &t);
    // With OPOST on, the terminal could turn each \n into \r\n on its way out, and the exact
    // comparisons below would not see the bytes as the engine wrote them.
    t.c_oflag &= ~tcflag_t(OPOST);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Terminal() {
    close(master);
    close(slave);
  }
};

// Starts program in dir with the given descriptors as its standard input and
// error (-1: /dev/null).
pid_t start(const std::string& program, const std::string& dir, int in, int err) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    // Standard output goes to /dev/null in every case, so what a terminal shows came through
    // standard input's or standard error's descriptor.
    dup2(in >= 0 ? in : null, 0);
    dup2(null, 1);
    dup2(err >= 0 ? err : null, 2);
    // A new session has no controlling terminal, which keeps the engine away from the one the
    // tests themselves were started from.
    setsid();
    // The directory changes before the exec, so program must be an absolute path. The statuses 120
    // and 121 tell a failed start from the statuses the tests expect of the engine.
    if (chdir(dir.c_str()) != 0) _exit(120);
    execl(program.c_str(), program.c_str(), (char*)nullptr);
    _exit(121);
  }
  return pid;
}

// Gives the exit status, or 128 plus the signal: 137 for SIGKILL. It blocks without reading the
// terminal, so tests that drain afterwards rely on the output fitting in the terminal's buffer.
int finish(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Terminal, ThePasswordPromptShowsOnTheTerminalAndNotInTheTranscript) {
  // Typed at a terminal, the transcript redirected to a file.
  Installation inst(PKG_PASSWORD | PKG_SHOW_TITLE, "Secret7");
  Terminal term;
  std::string errPath = inst.scratch / "transcript";
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = start(inst.update, inst.dir.path(), term.slave, err);
  close(err);
  std::string shown;
  // Up to 50 waits of 100 ms, about 5 s for the prompt to appear. The comparison after it is for
  // equality, so anything else on the terminal fails the test too.
  for (int i = 0; i < 50 && shown.find("Password: ") == std::string::npos; i++) shown += drain(term.master, 100);
  EXPECT_EQ(shown, "Password: ");
  // Typed once echo is off, as a user would after the prompt.
  for (int i = 0; i < 500; ++i) {
    struct termios t;
    if (tcgetattr(term.slave, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
    usleep(2000);
  }
  ASSERT_EQ(write(term.master, "Secret7\n", 8), 8);
  EXPECT_EQ(finish(pid), 0);
  EXPECT_EQ(drain(term.master), "\r\n");  // the Enter, never the password
  Transcript t;
  t.banner().newline().raw("  ").newline().newline();
  t.verifying("F.EXE").updating("F.EXE").successful().adding("NEW.TXT").successful();
  t.deleting("GONE.TXT").successful().creating_directory("DIR").successful().deleting_directory("EMPTY").successful();
  // The five ones in the report stand against the installation's five entries, one of each kind.
  // The prompt appears nowhere in the expected text.
  EXPECT_EQ(harness::without_undo_room(harness::read_file(errPath)), t.report(1, 1, 1, 1, 1, 0).bytes);
}

TEST(Terminal, NamesShowAsUtf8AndTheirControlsEscaped) {
  TempDir dir, scratch;
  std::string update = scratch / "update";
  // Three kinds of name: valid UTF-8, a lone byte E9 that is not valid UTF-8, and one with an
  // escape and a carriage return in it.
  harness::make_update(update, harness::package_of(0, {harness::add_entry("caf\xC3\xA9.txt", "x"),
                                                       harness::add_entry("r\xE9sum\xE9.txt", "y"),
                                                       harness::add_entry("a\x1B[2Jb\rc", "z")}));
  Terminal term;
  pid_t pid = start(update, dir.path(), -1, term.slave);
  EXPECT_EQ(finish(pid), 0);
  std::string shown = drain(term.master);
  const std::string success = "\xE2\x89\xA1\xE2\x89\xA1\xE2\x89\xA1>> Successful!";
  EXPECT_NE(shown.find("caf\xC3\xA9.txt " + success), std::string::npos) << shown;
  // Byte E9 is the Greek capital theta in that code page, U+0398, which is CE 98 in UTF-8.
  EXPECT_NE(shown.find("r\xCE\x98sum\xCE\x98.txt " + success), std::string::npos) << shown;  // code page 437
  EXPECT_NE(shown.find("a\\x1B[2Jb\\x0Dc " + success), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1B"), std::string::npos) << shown;
  // The escaping is for display only: the file on disk keeps the raw bytes of its name.
  EXPECT_EQ(harness::read_file(dir / "a\x1B[2Jb\rc"), "z");
}

TEST(Terminal, APasswordFromAnEndlessInputEnds) {
  Installation inst(PKG_PASSWORD, "Secret7");
  auto before = inst.files();
  // Gives zero bytes without end, so neither a newline nor an end of file ever finishes the
  // password.
  int zero = open("/dev/zero", O_RDONLY);
  pid_t pid = start(inst.update, inst.dir.path(), zero, -1);
  close(zero);
  int status = -1;
  // Waits 1000 times 10 ms. waitpid leaves status alone while the child runs, so a status still at
  // -1 means that it has not ended.
  for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
  if (status == -1) {
    // The child is killed and reaped before FAIL returns from the test, so no engine is left
    // spinning.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the engine still read its password after 10 s";
  }
  EXPECT_EQ(WEXITSTATUS(status), 254);
  EXPECT_EQ(inst.files(), before);
}

}  // namespace

// What a person at a terminal is told beside the transcript's lines: why an
// entry failed, and what to do about a damaged update. Redirected, the
// transcript holds the lines alone.
TEST(Terminal, AFailuresReasonAndADamagedFilesAdviceShowOnTheTerminalAlone) {
  TempDir dir, scratch;
  mkdir((dir / "DIR").c_str(), 0777);
  std::string update = scratch / "update", cut = scratch / "cut";
  // A delete entry is for a file; aimed at a directory it fails, and DIR stays in place for the
  // runs that follow.
  harness::make_update(update, harness::package_of(0, {{entry_record_make(ENT_DELETE, "DIR", "", ""), ""}}));
  std::string whole = harness::read_file(update);
  // One byte off the end is enough for the engine to refuse the file. The copy is written anew, so
  // it needs its execute permission set before it can be started.
  harness::write_file(cut, whole.substr(0, whole.size() - 1));
  chmod(cut.c_str(), 0755);
  Transcript failed = harness::run_start();
  failed.deleting("DIR").unable_to_delete_file().report(0, 0, 0, 0, 0, 0, {"DIR"});
  struct Case {
    std::string program, transcript, note;
    int status;
  } cases[] = {
      {update, failed.bytes, "(Is a directory) ", 1},
      {cut, Transcript().banner().unable_to_open_update().bytes,
       std::string(harness::MESSAGES[MSG_DOWNLOAD_AGAIN]) + " ", 255},
  };
  for (const auto& c : cases) {
    Terminal term;
    pid_t pid = start(c.program, dir.path(), -1, term.slave);
    EXPECT_EQ(finish(pid), c.status);
    std::string shown = drain(term.master);
    EXPECT_NE(shown.find(c.note), std::string::npos) << shown;
    // The same program again with its output captured instead of shown. Comparing the whole
    // transcript proves that the note seen on the terminal is absent here.
    RunResult r = harness::run_program(c.program, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.transcript);
    EXPECT_TRUE(harness::exists(dir / "DIR"));
  }
}
