// The run report (--report FILE, JSON) and the transcript log (--log FILE,
// UTF-8 text) of the shipped engine: what they say of a run that succeeds,
// one whose entries fail, one that stops on its package, and how the files
// are made. python3's json module checks every report.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "builder/build.h"
#include "harness.h"
#include "trees.h"

namespace {

using harness::RunResult;
using harness::TempDir;

// An update from old to new, and copies of old to run it in.
struct Update {
  TempDir dir;
  std::string update = dir / "update";
  explicit Update(const std::string& password = "", bool verifyFirst = false) {
    trees::write_tree(dir / "old", {{"a.txt", std::string(300, 'a')}, {"gone", "x"}});
    trees::write_tree(dir / "new", {{"a.txt", std::string(200, 'a') + std::string(150, 'b')},
                                     {"ok.txt", "ok\n"},
                                     {"caf\xE9.txt", "latin-1 name\n"},
                                     {"sub/in.txt", "in\n"}});
    builder::BuildOptions o;
    o.oldDir = dir / "old";
    o.newDir = dir / "new";
    o.output = update;
    o.enginePath = harness::engine_path();
    o.verifyFirst = verifyFirst;
    o.password = !password.empty();
    o.passwordText = password;
    builder::BuildResult result;
    builder::Diagnostics diag;
    EXPECT_TRUE(builder::build_update(o, &result, &diag)) << (diag.errors.empty() ? "" : diag.errors[0]);
  }
  // A fresh copy of the old tree: dir/name.
  std::string installation(const std::string& name) const {
    trees::copy_tree(dir / "old", dir / name);
    return dir / name;
  }
  RunResult run(const std::string& where, const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> command = {update};
    command.insert(command.end(), args.begin(), args.end());
    return harness::run_command(command, where, input);
  }
};

// The report read by python3's json module (strictly: UTF-8, no duplicate
// keys), one line per entry "kind index outcome old new [name errno reason]..."
// with each non-UTF-8 name as its bytes in hex, after a check that the
// readable form is the bytes' with U+FFFD for what is not UTF-8; then
// "mode status counters damage".
std::string summary(const std::string& report) {
  static const char script[] = R"(
import json, sys
def keys(pairs):
    d = {}
    for k, v in pairs:
        assert k not in d, k
        d[k] = v
    return d
r = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'), object_pairs_hook=keys)
def name(o, f):
    if f + '_bytes' in o:
        raw = bytes.fromhex(o[f + '_bytes'])
        assert raw.decode('utf-8', 'replace') == o[f], o
        return 'hex:' + raw.hex()
    return o.get(f, '-')
assert r['format'] == 'parvane-run-report' and r['version'] == 1
for e in r['entries']:
    line = [e['kind'], str(e.get('index', '-')), e['outcome'], name(e, 'old_name'), name(e, 'new_name')]
    for f in e.get('failures', []):
        line += [name(f, 'name'), str(f.get('errno', '-')), f.get('reason', '-')]
    print(' '.join(line))
c = r['counters']
print(r['mode'], r['status'], ','.join(str(c[k]) for k in ('directories_added', 'directories_deleted',
      'files_added', 'files_deleted', 'files_updated', 'files_up_to_date')), r.get('damage', {}).get('stage', '-'))
)";
  RunResult r = harness::run_command({"/usr/bin/python3", "-c", script, report}, "/");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The log is UTF-8 text with LF line ends, which grep reads as text.
void expect_text_log(const std::string& log, const std::string& name) {
  const std::string text = harness::read_file(log);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  RunResult valid = harness::run_command({"/usr/bin/python3", "-c", "import sys; open(sys.argv[1], 'rb').read().decode('utf-8')", log}, "/");
  EXPECT_EQ(valid.status, 0) << valid.err;
  RunResult grep = harness::run_command({"/usr/bin/grep", "-F", name, log}, "/");
  EXPECT_EQ(grep.status, 0);
  EXPECT_EQ(grep.out.find("inary file"), std::string::npos) << grep.out;
  EXPECT_NE(grep.out.find(name), std::string::npos) << grep.out;
}

TEST(RunReport, ASuccessfulRunItsCheckAndAnUnchangedTranscript) {
  Update u;
  const std::string plain = u.installation("plain"), reported = u.installation("reported");
  RunResult without = u.run(plain, {});
  RunResult with = u.run(reported, {"--report", u.dir / "r.json", "--log=" + u.dir / "l.txt"});
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(with.status, 0);
  EXPECT_EQ(with.err, without.err) << "the transcript on standard error is the same, byte for byte";
  EXPECT_EQ(harness::tree(reported), harness::tree(plain));
  EXPECT_EQ(summary(u.dir / "r.json"),
            "make_directory 2 created - sub\n"
            "update 4 updated a.txt a.txt\n"
            "add 6 added - ok.txt\n"
            "add 8 added - sub\\in.txt\n"
            "add 10 added - hex:636166e92e747874\n"
            "delete 12 deleted gone -\n"
            "stamps 13 stamped - -\n"
            "apply 0 1,0,3,1,1,0 -\n");
  expect_text_log(u.dir / "l.txt", "ok.txt");
  const std::string log = harness::read_file(u.dir / "l.txt");
  EXPECT_NE(log.find("Adding     caf\\xE9.txt"), std::string::npos) << "a name that is not UTF-8, escaped";
  EXPECT_NE(log.find("\xE2\x89\xA1\xE2\x89\xA1\xE2\x89\xA1>> Successful!"), std::string::npos)
      << "the engine's code page 437 as UTF-8";

  // A check says what would happen, and changes nothing; the run above
  // left the tree it would find there.
  const std::string checked = u.installation("checked");
  const auto before = harness::tree(checked);
  RunResult check = u.run(checked, {"--check", "--report", u.dir / "c.json"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(harness::tree(checked), before);
  EXPECT_EQ(summary(u.dir / "c.json"),
            "make_directory 2 would_create - sub\n"
            "update 4 would_update a.txt a.txt\n"
            "add 6 would_add - ok.txt\n"
            "add 8 would_add - sub\\in.txt\n"
            "add 10 would_add - hex:636166e92e747874\n"
            "delete 12 would_delete gone -\n"
            "stamps 13 would_stamp - -\n"
            "check 0 0,0,0,0,0,0 -\n");
  // Run a second time, every entry is done or up to date.
  RunResult again = u.run(reported, {"--report", u.dir / "r.json"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(summary(u.dir / "r.json").find("update 4 up_to_date a.txt a.txt\n"), std::string::npos);
}

TEST(RunReport, FailedEntriesKeepTheSystemsReason) {
  Update u;
  const std::string inst = u.installation("inst");
  // A directory of the user's where a new file is to go: the rename onto
  // it fails, the directory stays.
  ASSERT_EQ(mkdir((inst + "/ok.txt").c_str(), 0755), 0);
  harness::write_file(inst + "/ok.txt/mine", "mine");
  RunResult r = u.run(inst, {"--report", u.dir / "r.json", "--log", u.dir / "l.txt"});
  EXPECT_EQ(r.status, 1);
  const std::string s = summary(u.dir / "r.json");
  EXPECT_NE(s.find("add 6 failed - ok.txt ok.txt 21 Is a directory\n"), std::string::npos) << s;
  EXPECT_NE(s.find("apply 1 1,0,2,1,1,0 -\n"), std::string::npos) << s;
  EXPECT_EQ(harness::read_file(inst + "/ok.txt/mine"), "mine");
  // The reason is in the log; the redirected transcript stays as it was.
  EXPECT_NE(harness::read_file(u.dir / "l.txt").find("Unable to add new file! (Is a directory)"), std::string::npos);
  EXPECT_EQ(r.err.find("Is a directory"), std::string::npos);
  expect_text_log(u.dir / "l.txt", "ok.txt");
}

TEST(RunReport, WrittenWhenTheRunStops) {
  struct Case {
    const char* what;
    int status;
    const char* expected;  // the summary's last line
  } cases[] = {
      {"damaged", 255, "apply 255 0,0,0,0,0,0 container\n"},
      {"an engine header damaged", 255, "apply 255 0,0,0,0,0,0 gap\n"},
      {"a file to update missing", 253, "update - failed - - a.txt - -\napply 253 0,0,0,0,0,0 -\n"},
      {"a wrong password", 254, "apply 254 0,0,0,0,0,0 -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Update u(c.status == 254 ? "secret" : "", c.status == 253);
    const std::string inst = u.installation("inst");
    if (c.status == 255) {
      // The trailer's last byte: the package cannot be found; or one more
      // section header (e_shnum), which moves the image's end past the
      // digest block.
      std::string bytes = harness::read_file(u.update);
      if (strstr(c.expected, "gap") != nullptr) bytes[60] = char(bytes[60] + 1);
      else bytes.back() = char(bytes.back() ^ 0x5A);
      harness::write_file(u.update, bytes);
      chmod(u.update.c_str(), 0755);
    }
    if (c.status == 253) unlink((inst + "/a.txt").c_str());
    const auto before = harness::tree(inst);
    RunResult r = u.run(inst, {"--report", u.dir / "r.json", "--log", u.dir / "l.txt"}, "wrong\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(harness::tree(inst), before);
    EXPECT_EQ(summary(u.dir / "r.json"), c.expected);
    expect_text_log(u.dir / "l.txt", "Parvane");
  }
}

TEST(RunReport, WrongUsesAndThePlaceOfTheFiles) {
  Update u;
  const std::string inst = u.installation("inst");
  const auto before = harness::tree(inst);
  mkdir((u.dir / "adir").c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // after the program's name
  } cases[] = {
      {{"--report"}, harness::file_name_must_follow("--report")},
      {{"--log="}, harness::file_name_must_follow("--log")},
      {{"--report", "a", "--report=b"}, harness::unknown_argument("--report=b")},
      {{"--check", "--log", "l", "--check"}, harness::unknown_argument("--check")},
      {{"--report", u.dir / "none/r.json"},
       harness::MESSAGES[MSG_CANNOT_WRITE] + u.dir.path() + "/none/r.json: No such file or directory\n"},
      {{"--log", u.dir / "adir"}, harness::MESSAGES[MSG_CANNOT_WRITE] + u.dir.path() + "/adir: Is a directory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = u.run(inst, c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, u.update + c.err);
    EXPECT_EQ(harness::tree(inst), before);
  }
  EXPECT_FALSE(harness::exists(inst + "/a"));
  EXPECT_FALSE(harness::exists(inst + "/l"));

  // A link planted under the report's name is replaced, never written
  // through; an older report is replaced whole.
  harness::write_file(u.dir / "victim", "keep");
  ASSERT_EQ(symlink((u.dir / "victim").c_str(), (u.dir / "r.json").c_str()), 0);
  harness::write_file(u.dir / "l.txt", std::string(100000, 'x'));
  RunResult r = u.run(inst, {"--report", u.dir / "r.json", "--log", u.dir / "l.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(harness::read_file(u.dir / "victim"), "keep");
  struct stat st;
  ASSERT_EQ(lstat((u.dir / "r.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(summary(u.dir / "r.json").find("apply 0 "), std::string::npos);
  EXPECT_EQ(harness::read_file(u.dir / "l.txt").find(std::string(100, 'x')), std::string::npos);
  // No temporary file is left beside them.
  for (const auto& [name, content] : harness::tree(u.dir.path())) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// A signal that ends the run before the report and the log are complete
// (here at the password prompt, on a terminal or not) leaves neither file
// and no temporary name of either: they take their names only when whole.
TEST(RunReport, ASignalLeavesNoPartFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Update u("secret");
    const std::string inst = u.installation("inst");
    const std::string out = u.dir / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(input[0], 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (chdir(inst.c_str()) != 0) _exit(120);
      const std::string report = out + "/r.json", log = out + "/l.txt";
      execl(u.update.c_str(), "update", "--report", report.c_str(), "--log", log.c_str(), nullptr);
      _exit(121);
    }
    close(input[0]);
    // The run waits for its password with both files open.
    auto entries = [&] {
      std::vector<std::string> names;
      if (DIR* d = opendir(out.c_str())) {
        while (dirent* e = readdir(d))
          if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
      }
      return names;
    };
    for (int i = 0; i < 500 && entries().size() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(entries().size(), 2u);
    kill(pid, sig);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(input[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

}  // namespace
