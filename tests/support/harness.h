// End-to-end test support: build a package with the writer, make the
// self-applying file from the built engine, run it in a scratch directory with
// a chosen standard input, and capture what it printed and its exit status.
// Also the exact console bytes the engine is expected to write.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "builder/writer/update_file.h"
#include "console/console.h"
#include "package/records.h"
#include "package/writer.h"

namespace harness {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

struct RunResult {
  int status = -1;   // exit status, or 128 + signal
  std::string err;   // standard error, byte for byte
  std::string out;   // standard output
};

std::string engine_path();
// Runs argv (argv[0] a path) in dir with input on standard input.
RunResult run_command(const std::vector<std::string>& argv, const std::string& dir,
                      const std::string& input = "");
// The transcript without the line that says how much room the undo takes,
// which depends on the sizes of the old files: run_command leaves it out,
// so that a test of the lines of a run holds them as they were before the
// undo; the undo's tests read it from a log.
std::string without_undo_room(const std::string& transcript);
// Runs program in dir with input on standard input.
RunResult run_program(const std::string& program, const std::string& dir,
                      const std::string& input = "");
// Writes stream as a self-applying update at path (level 5 compression).
void make_update(const std::string& path, const std::vector<uint8_t>& stream);
// Builds the update in a scratch file and runs it in dir.
RunResult run_package(const std::vector<uint8_t>& stream, const std::string& dir,
                      const std::string& input = "");
// The same with the digest block in front of the StreamHeader, as our builder
// writes every package that holds ENT_EXTENSION entries: the engine reads
// them only in such a package.
void make_update_ours(const std::string& path, const std::vector<uint8_t>& stream);
RunResult run_package_ours(const std::vector<uint8_t>& stream, const std::string& dir,
                           const std::string& input = "");

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);
// Calls visit for every entry below root (not following links), parents
// before their contents, with its path relative to root ('/' between names).
void for_each_entry(const std::string& root,
                    const std::function<void(const std::string& rel, const struct stat&)>& visit);
// Every regular file below root, by relative path with '/', with its content.
std::map<std::string, std::string> tree(const std::string& root);
std::vector<uint8_t> bytes(const std::string& s);

uint16_t checksum(const std::string& data);

// The exact console bytes of the engine.
extern const char* const MESSAGES[MESSAGE_COUNT];
struct Transcript {
  std::string bytes;
  Transcript& msg(int index);            // con_message
  Transcript& text(const std::string&);  // con_text
  Transcript& newline();                 // con_newline
  Transcript& number(unsigned n);        // con_number
  Transcript& raw(const std::string& s) {
    bytes += s;
    return *this;
  }
  Transcript& banner();

  // An entry's line, named after what the engine says: what it is doing
  // with which name, then one outcome.
  Transcript& verifying(const std::string& name) { return msg(MSG_VERIFYING).text(name); }
  Transcript& updating(const std::string& name) { return msg(MSG_UPDATING).text(name); }
  Transcript& adding(const std::string& name) { return msg(MSG_ADDING).text(name); }
  Transcript& deleting(const std::string& name) { return msg(MSG_DELETING).text(name); }
  Transcript& creating_directory(const std::string& name) { return msg(MSG_CREATING_DIR).text(name); }
  Transcript& deleting_directory(const std::string& name) { return msg(MSG_DELETING_DIR).text(name); }
  // The outcomes. A delete keeps its file when the update that would have
  // replaced it failed, or when the user changed it since it was installed.
  Transcript& verified() { return msg(MSG_VERIFIED); }
  Transcript& up_to_date() { return msg(MSG_UP_TO_DATE); }
  Transcript& invalid_file() { return msg(MSG_INVALID_FILE); }
  Transcript& successful() { return msg(MSG_SUCCESSFUL); }
  Transcript& unable_to_replace() { return msg(MSG_REPLACE_FAILED); }
  Transcript& unable_to_add() { return msg(MSG_ADD_FAILED); }
  Transcript& updated_file_corrupt() { return msg(MSG_CORRUPT); }
  Transcript& unable_to_delete_file() { return msg(MSG_DELETE_FAILED); }
  Transcript& unable_to_create_directory() { return msg(MSG_MKDIR_FAILED); }
  Transcript& unable_to_delete_directory() { return msg(MSG_RMDIR_FAILED); }
  Transcript& name_refused() { return msg(MSG_NAME_REFUSED); }
  Transcript& kept_update_failed() { return msg(MSG_KEPT); }
  Transcript& kept_changed() { return msg(MSG_KEPT_CHANGED); }
  // What an add keeps of the user's file, and under which name.
  Transcript& kept_as(const std::string& name) { return msg(MSG_USER_FILE_KEPT).text(name); }
  // A configuration file the user changed stays; where its new version goes.
  Transcript& config_kept(const std::string& beside) { return msg(MSG_CONFIG_KEPT).text(beside); }
  // A check names the patterns the vendor left out.
  Transcript& excluded(const std::vector<std::string>& patterns) {
    msg(MSG_EXCLUDED);
    for (const std::string& p : patterns) text(p);
    return *this;
  }
  // A check's word on a directory the entries could not write into, said
  // once for each directory.
  Transcript& directory_not_writable(const std::string& name) { return msg(MSG_DIR_NOT_WRITABLE).text(name); }

  // How a run ends when it does not end with its report.
  Transcript& check_complete() { return msg(MSG_CHECK_COMPLETE); }
  Transcript& invalid_or_missing_files() { return msg(MSG_MISSING_FILES); }
  Transcript& unable_to_open_update() { return msg(MSG_CANNOT_OPEN); }
  Transcript& another_update_running() { return msg(MSG_LOCKED); }
  Transcript& read_only_file_system() { return msg(MSG_READ_ONLY); }
  Transcript& invalid_password() { return msg(MSG_INVALID_PASSWORD); }
  // After the failure list: how many names it had no room for.
  Transcript& files_not_listed(unsigned n) { return msg(MSG_NOT_LISTED).number(n); }

  // The report of a finished run: counts, the configuration files kept
  // (a line only when not 0), failure list, the names whose owner could not
  // be set and the files that could not keep an attribute (lines only when
  // not 0), two line breaks.
  Transcript& report(unsigned dirsAdded, unsigned dirsDeleted, unsigned filesAdded,
                     unsigned filesDeleted, unsigned filesUpdated, unsigned filesUpToDate,
                     const std::vector<std::string>& failures = {}, unsigned ownersNotSet = 0,
                     unsigned attrsNotKept = 0, unsigned configKept = 0);
  Transcript& failure_list(const std::vector<std::string>& names);
};
// What the engine writes to standard error after its own name when its
// arguments are wrong: what is wrong with which argument, then the pointer to
// --help.
std::string unknown_argument(const std::string& arg);
std::string directory_must_follow(const std::string& option);
std::string file_name_must_follow(const std::string& option);

// Banner, the line break after the header, the optional title, the line break
// after the password, then the line break before the apply pass: what every
// successful run prints before its first entry.
Transcript run_start(const std::string& title = "", bool showTitle = false);

}  // namespace harness
