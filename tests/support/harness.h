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
  // The report of a finished run: counts, failure list, the names whose
  // owner could not be set and the files that could not keep an attribute
  // (lines only when not 0), two line breaks.
  Transcript& report(unsigned dirsAdded, unsigned dirsDeleted, unsigned filesAdded,
                     unsigned filesDeleted, unsigned filesUpdated, unsigned filesUpToDate,
                     const std::vector<std::string>& failures = {}, unsigned ownersNotSet = 0,
                     unsigned attrsNotKept = 0);
  Transcript& failure_list(const std::vector<std::string>& names);
};
// Banner, the line break after the header, the optional title, the line break
// after the password, then the line break before the apply pass: what every
// successful run prints before its first entry.
Transcript run_start(const std::string& title = "", bool showTitle = false);

}  // namespace harness
