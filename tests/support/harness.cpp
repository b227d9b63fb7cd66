/*
 * Runs updates end to end and builds the text they are expected to print. A package stream is
 * joined to the built engine as an executable file in a scratch directory, by make_update or
 * make_update_ours, and then passes through run_program to run_command, which starts it as a child
 * and collects its status and output. The expected side is separate: Transcript strings together
 * entries of MESSAGES, picked by the MSG_ constants, for a test to compare with the captured
 * bytes. The directory walkers show what a run left on disk. Setup failures are thrown, while a
 * child that cannot start is reported through its status.
 */
#include "harness.h"

#include "package/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lh5/encoder.h"
#include "self_applying.h"

namespace harness {

// Deletes depth first, since rmdir only takes an empty directory. lstat keeps it from following
// links: a link to a directory is unlinked and its target stays untouched. Errors are passed over
// because this runs from a destructor.
static void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may leave a directory without read or write permission; its entries could then be
    // neither listed nor removed.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Following these two names would recurse into the same directory or climb out of the
        // tree.
        if (n == "." || n == "..") continue;
        remove_tree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
  // root.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/parvane-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir = buf.data();
}
TempDir::~TempDir() { remove_tree(dir); }

std::string engine_path() { return std::string(PARVANE_BIN_DIR) + "/parvane-engine"; }

// The child's three standard streams are files in a scratch directory that lives until this
// function returns, so the results are read into r before it goes. The status alone tells the
// outcomes apart, so a program that itself exits with 120 or 121 looks like one that never ran.
RunResult run_command(const std::vector<std::string>& argv, const std::string& dir,
                      const std::string& input) {
  // Output goes to files, not pipes, so a large transcript never blocks the
  // child while the parent writes its input.
  TempDir scratch;
  std::string inPath = scratch / "in", outPath = scratch / "out", errPath = scratch / "err";
  write_file(inPath, input);
  std::vector<char*> args;
  // These pointers borrow from argv's strings, which outlive the call. The cast is needed because
  // posix_spawn takes char* for historical reasons.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  RunResult r;
  // Status 120: the directory cannot be entered; 121: the program cannot be
  // started (a damaged ELF header, say).
  if (access(dir.c_str(), X_OK) != 0) {
    // Tested ahead of the spawn, because a failed change of directory would otherwise come back as
    // a spawn error and be reported as 121.
    r.status = 120;
    return r;
  }
  // posix_spawn rather than fork and exec: it does not copy the test's own
  // address space first, which in a build with the sanitizers (their shadow
  // memory, the allocator's quarantine) costs far more than the run itself.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they were added. The three opens precede the change of
  // directory, so a relative TMPDIR still resolves against the parent's directory. The program is
  // started after all of them, so a relative argv[0] is looked up from dir.
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // The error number is the return value, not errno. There is no search through PATH, which is why
  // argv[0] must be a path.
  int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    r.status = 121;
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gets 128 plus its number, as in a shell: signal 11 gives 139.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(outPath);
  // Only standard error is filtered; standard output is returned as it was written.
  r.err = without_undo_room(read_file(errPath));
  return r;
}

// Cuts each occurrence from the start of the message up to, but not including, the next '\r'. The
// search for that '\r' starts behind the message, so one inside the message does not end the cut
// early. "A", the message, " 00000012 " and "\r\nB" thus become "A\r\nB". With no '\r' after it,
// everything to the end goes.
std::string without_undo_room(const std::string& transcript) {
  const std::string line = MESSAGES[MSG_UNDO_ROOM];
  std::string out = transcript;
  for (size_t at; (at = out.find(line)) != std::string::npos;) {
    size_t end = at + line.size();
    while (end < out.size() && out[end] != '\r') end++;
    out.erase(at, end - at);
  }
  return out;
}

RunResult run_program(const std::string& program, const std::string& dir,
                      const std::string& input) {
  // The program's own path is the whole argument list; a test that needs options calls
  // run_command.
  return run_command({program}, dir, input);
}

void make_update(const std::string& path, const std::vector<uint8_t>& stream) {
  std::string error;
  // Thrown, so that a test stops here instead of running a file that was not fully made.
  if (!write_self_applying_file(engine_path(), path, stream, 5, &error))
    throw std::runtime_error(error);
}

RunResult run_package(const std::vector<uint8_t>& stream, const std::string& dir,
                      const std::string& input) {
  // The update is kept outside dir, so it does not turn up in the tree a test compares afterwards.
  // The directory must last until the run is over, which it does as a local of this function.
  TempDir scratch;
  std::string update = scratch / "update";
  make_update(update, stream);
  return run_program(update, dir, input);
}

void make_update_ours(const std::string& path, const std::vector<uint8_t>& stream) {
  UpdateFileWriter w;
  std::string error;
  // The writer is used in the order open, write, finish. The first and last fill in error when
  // they fail, and that text becomes the exception.
  if (!w.open(engine_path(), path, 5, &error, builder::PackageForm::Extended)) throw std::runtime_error(error);
  w.write(stream.data(), stream.size());
  if (!w.finish(&error)) throw std::runtime_error(error);
}

RunResult run_package_ours(const std::vector<uint8_t>& stream, const std::string& dir,
                           const std::string& input) {
  TempDir scratch;
  std::string update = scratch / "update";
  make_update_ours(update, stream);
  return run_program(update, dir, input);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, just as an empty file does. Use exists
  // where the difference matters.
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // One test covers both steps, since a failed open leaves the stream in a failed state and the
  // output then does nothing.
  if (!f.good()) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a link whose target is gone still exists here.
  return lstat(path.c_str(), &st) == 0;
}

// rel is empty at the top and otherwise a path without a leading slash, so names grow as "a", then
// "a/b". The undo folder is skipped at the top level only; the same name further down is visited.
// A directory that cannot be opened is passed over silently, so its contents are absent from the
// walk.
static void walk_below(const std::string& root, const std::string& rel,
                       const std::function<void(const std::string&, const struct stat&)>& visit) {
  DIR* d = opendir((root + "/" + rel).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // The undo folder is the engine's own way back, as its journal is: the
    // tests of the undo look at it by name.
    if (rel.empty() && n == UNDO_FOLDER) continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    // Called before the descent, which puts parents ahead of their contents. Siblings come in
    // readdir's order, which is not sorted. Since st is from lstat, a link to a directory is
    // visited but not entered.
    visit(r, st);
    if (S_ISDIR(st.st_mode)) walk_below(root, r, visit);
  }
  closedir(d);
}

void for_each_entry(const std::string& root,
                    const std::function<void(const std::string& rel, const struct stat&)>& visit) {
  walk_below(root, "", visit);
}

std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> t;
  for_each_entry(root, [&](const std::string& rel, const struct stat& st) {
    // A directory gets a trailing '/' and an empty value, so an empty directory "a/" differs from
    // an empty file "a". A link is listed under its own name with the content read through it. The
    // map sorts the names, which makes two trees comparable whatever order they were walked in.
    t[S_ISDIR(st.st_mode) ? rel + "/" : rel] = S_ISDIR(st.st_mode) ? "" : read_file(root + "/" + rel);
  });
  return t;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Multiplies by 17 and adds the next byte, modulo 65536: "ab" gives 97 * 17 + 98 = 1747. Bytes are
// taken as unsigned, or those from 0x80 up would be subtracted where char is signed. Empty data
// gives 0.
uint16_t checksum(const std::string& data) {
  uint16_t h = 0;
  for (unsigned char c : data) h = uint16_t(h * 17 + c);
  return h;
}

// The position is the key, so an entry must stand where its MSG_ constant points. One too many
// does not compile, but one too few leaves a null pointer at the end. The long help text is a
// single entry made of adjacent literals; a comma between two of them would shift everything after
// it. Blanks and line breaks are part of what is compared.
const char* const MESSAGES[MESSAGE_COUNT] = {
    "\r\nParvane Version 1.00 Software Maintenance System",
    " (OS/2 32-bit version)",
    "\r\nThis program brings the installed program in this directory up to the new version.",
    "\r\nRun it in the installation's own directory; it changes only the files it names.\r\n",
    "\xF0\xF0\xF0>> Unable to replace file!",
    "\xF0\xF0\xF0>> Name outside the installation refused!",
    " ",
    "\r\n\r\nInvalid Password ... Aborting Update ...\r\n",
    "\r\nVerifying ",
    "\xF0\xF0\xF0>> Verified!",
    "\xF0\xF0\xF0>> Up To Date!",
    "\xF0\xF0\xF0>> Invalid File!",
    "\r\n\r\nInvalid or Missing Files ... Aborting Update ...\r\n",
    "\r\nCreating Directory ",
    "\r\nDeleting Directory ",
    "\r\nAdding    ",
    "\r\nDeleting  ",
    "|\x08",
    "/\x08",
    "-\x08",
    "\\\x08",
    "\r\nUpdating  ",
    "\xF0\xF0\xF0>> Successful!",
    "\xF0\xF0\xF0>> Unable to add new file!",
    "\xF0\xF0\xF0>> Updated file is corrupt!",
    "\r\n\r\n\r\nUpdate Complete!\r\n",
    "\r\nDirectories Added .....",
    "\r\nDirectories Deleted ...",
    "\r\nFiles Added ...........",
    "\r\nFiles Deleted .........",
    "\r\nFiles Updated .........",
    "\r\nFiles Up To Date ......",
    "\r\n\r\nUnable to Update the following files:\r\n",
    "\r\n\r\nUnable to Open Update File ... Aborting Update ...\r\n",
    "\xF0\xF0\xF0>> Kept: its update failed!",
    "\xF0\xF0\xF0>> Unable to delete file!",
    "\xF0\xF0\xF0>> Unable to create directory!",
    "\xF0\xF0\xF0>> Unable to delete directory!",
    "\r\n\r\nAnother Update is Running in This Directory ... Aborting Update ...\r\n",
    "Files Not Listed ......",
    "Password: ",
    "\r\n\r\n\r\nCheck Complete! Nothing was changed.\r\n",
    "Usage: ",
    " [--check | --undo] [--no-undo] [-C DIR] [--report FILE] [--log FILE]\n"
    "\n"
    "This file is a self-applying update. Run without arguments in the directory of\n"
    "the installed program, or with -C and that directory, it checks the files\n"
    "there, brings them to the new version, and lists any it could not update.\n"
    "\n"
    "  --check        check the files and show what the update would do, changing\n"
    "                 nothing\n"
    "  -C DIR, --directory=DIR\n"
    "                 work in the installation in DIR, exactly as if started there\n"
    "  --undo         put back what this directory held before the last update,\n"
    "                 from the old versions that update kept in _PARVANE.UND\n"
    "  --no-undo      keep no old versions: this update cannot be undone. By\n"
    "                 default the old versions of the files it replaces or\n"
    "                 deletes stay in _PARVANE.UND, taking as much room as they\n"
    "                 did, until the next update is complete\n"
    "  --report FILE  write what became of each entry, the counts and the exit\n"
    "                 status to FILE as JSON, also when the update fails\n"
    "  --log FILE     write the transcript to FILE as UTF-8 text, with the\n"
    "                 reasons for failures\n"
    "  -h, --help     show this help\n"
    "  --version      show the version of the update engine\n"
    "\n"
    "Exit status:\n"
    "  0    every file was updated or was already up to date (with --check: the\n"
    "       update would go through)\n"
    "  1    some entries failed; the update lists them\n"
    "  2    a wrong argument, FILE cannot be written, or a directory given with\n"
    "       -C that cannot be entered\n"
    "  252  another update is running in this directory\n"
    "  253  a file to update is missing or unknown\n"
    "  254  a wrong password\n"
    "  255  this update file is damaged\n"
    "With 2 and 252 to 255 nothing was changed.\n",
    ": unknown argument: ",
    "\nRun it with --help to see what it takes.\n",
    "Parvane update engine ",
    "\r\n\xF0\xF0\xF0>> Left alone, not this program's own: ",
    "This update file is damaged or incomplete: download it again.\r\n",
    "\r\n\r\nThe Installation is on a Read-Only File System ... Aborting Update ...\r\n",
    "\xF0\xF0\xF0>> Directory cannot be written:",
    ": cannot work in directory: ",
    ": a directory must follow: ",
    "\xF0\xF0\xF0>> Kept: changed since it was installed!",
    "\r\n\xF0\xF0\xF0>> The file found there is kept as",
    "\r\nOwners Not Set ........",
    "\r\nAttributes Not Kept ...",
    ": cannot write ",
    ": a file name must follow ",
    "\xF0\xF0\xF0>> Done, but its owner or attributes could not be set!",
    "\r\nRestoring ",
    "\r\n\r\nThere is no update to undo in this directory.\r\n",
    "\xF0\xF0\xF0>> Cannot be restored: its old version was not kept!",
    "\r\nKept For Undo .........",
    "\r\n\r\nUndo Complete!\r\n\r\nNames Restored ........",
    "\r\n\xF0\xF0\xF0>> Changed here, so kept; the new version goes to",
    "\r\nConfig Files Kept .....",
    "\r\nLeft out of this update by its maker:",
    "\r\nLinking   ",
    "\xF0\xF0\xF0>> Not linked: not this update's version!",
};

// The index is not checked; it has to be below MESSAGE_COUNT.
Transcript& Transcript::msg(int index) { return text(MESSAGES[index]); }
Transcript& Transcript::text(const std::string& s) {
  // Every piece gets one blank after it, even if it already ends in one: "\r\nVerifying " and then
  // the name A give "\r\nVerifying  A ". Use raw for text that must not get the blank.
  bytes += s + " ";
  return *this;
}
// Goes through text, so it adds "\r\n " with the blank, not a bare line break.
Transcript& Transcript::newline() { return text("\r\n"); }
Transcript& Transcript::number(unsigned n) {
  char buf[16];
  // At least eight digits, filled with zeros: 42 becomes "00000042". A larger value prints in
  // full, and its ten digits at most fit the buffer. Unlike text, this adds no blank afterwards.
  snprintf(buf, sizeof buf, "%08u", n);
  bytes += buf;
  return *this;
}
Transcript& Transcript::banner() {
  return msg(MSG_BANNER_NAME).msg(MSG_BANNER_PLATFORM).msg(MSG_BANNER_NOTICE).msg(MSG_BANNER_USAGE);
}

Transcript& Transcript::failure_list(const std::vector<std::string>& names) {
  // Without names not even the heading is written, so report can call this unconditionally.
  if (names.empty()) return *this;
  msg(MSG_FAILED_LIST);
  for (const auto& n : names) text(n).newline();
  return *this;
}

// The order of the lines is not that of the parameters: configKept comes last here but is printed
// before the failures, while the owner and attribute counts follow them. The first six counts are
// printed even when 0.
Transcript& Transcript::report(unsigned dirsAdded, unsigned dirsDeleted, unsigned filesAdded,
                               unsigned filesDeleted, unsigned filesUpdated, unsigned filesUpToDate,
                               const std::vector<std::string>& failures, unsigned ownersNotSet,
                               unsigned attrsNotKept, unsigned configKept) {
  msg(MSG_COMPLETE);
  msg(MSG_DIRS_ADDED).number(dirsAdded);
  msg(MSG_DIRS_DELETED).number(dirsDeleted);
  msg(MSG_FILES_ADDED).number(filesAdded);
  msg(MSG_FILES_DELETED).number(filesDeleted);
  msg(MSG_FILES_UPDATED).number(filesUpdated);
  msg(MSG_FILES_UP_TO_DATE).number(filesUpToDate);
  if (configKept != 0) msg(MSG_CONFIGS_KEPT).number(configKept);
  failure_list(failures);
  if (ownersNotSet != 0) msg(MSG_OWNERS_NOT_SET).number(ownersNotSet);
  if (attrsNotKept != 0) msg(MSG_ATTRS_NOT_KEPT).number(attrsNotKept);
  return newline().newline();
}

std::string unknown_argument(const std::string& arg) {
  // Joined without the blanks Transcript would add: for "--foo" the text starts ": unknown
  // argument: --foo" and goes straight on to the line break of the hint.
  return MESSAGES[MSG_UNKNOWN_ARGUMENT] + arg + MESSAGES[MSG_TRY_HELP];
}
std::string directory_must_follow(const std::string& option) {
  return MESSAGES[MSG_DIRECTORY_MISSING] + option + MESSAGES[MSG_TRY_HELP];
}
std::string file_name_must_follow(const std::string& option) {
  return MESSAGES[MSG_NEEDS_FILE] + option + MESSAGES[MSG_TRY_HELP];
}

Transcript run_start(const std::string& title, bool showTitle) {
  Transcript t;
  t.banner().newline();
  // raw, because the title is followed by exactly two blanks of its own. They are written for an
  // empty title too if showTitle is set.
  if (showTitle) t.raw(title + "  ");
  t.newline().newline();
  return t;
}

}  // namespace harness
