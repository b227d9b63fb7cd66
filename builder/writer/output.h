// Where an update goes: the checks on the output's name, the unfinished file
// beside it, and the step that puts the finished file in place.
//
// An update is written to a part file, a new file of its own whose name
// begins with the output's and ".part". Only a complete update takes the
// output's name, by a rename in one step; the part file is removed when the
// build fails, and when SIGINT, SIGTERM, SIGHUP or SIGPIPE ends the program
// (install_part_file_cleanup), which then ends with the signal's own status.
#pragma once

#include <signal.h>

#include <string>

namespace builder {

// The output name that stands for standard output (as -c).
extern const char* const STANDARD_OUTPUT;

// Whether path is the system's null device, named /dev/null: an update
// written there is built in full, its size told, and discarded. It is the
// only device an update is written to: another character device (a
// terminal, a serial line, /dev/mem), or a device node planted under the
// output's name, whatever it is, is no place for one, and standard output
// serves a pipe.
bool is_null_device(const std::string& path);

// Why an update may not be written at path, or "": something there that is
// not a regular file (a directory, a symbolic link, a fifo, a device other
// than the null device) is never replaced; a regular file only with force.
// Standard output is refused when it is a terminal, unless force.
std::string output_problem(const std::string& path, bool force);

// Installs the handlers that remove every part file on SIGINT, SIGTERM,
// SIGHUP and SIGPIPE, then end the program by the same signal. A signal that
// the program was started with ignored stays ignored.
void install_part_file_cleanup();

// One part file. At most PART_FILES_MAX exist at a time.
class PartFile {
 public:
  static constexpr size_t PART_FILES_MAX = 1024;
  PartFile() = default;
  ~PartFile();  // removes the file unless it was put in place
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates an empty file named prefix and six random characters, never
  // one that exists (so never through a planted link).
  bool create(const std::string& prefix, std::string* error);
  const std::string& path() const { return name; }
  // Renames the file to target: without force only while nothing has that
  // name, with force only over a regular file.
  bool place(const std::string& target, bool force, std::string* error);
  // Copies the file to standard output, then removes it.
  bool copy_to_standard_output(std::string* error);
  // Removes the file now.
  void remove();

 private:
  std::string name;
  size_t slot = PART_FILES_MAX;  // its place in the table the signal handler reads
  bool live = false;
};

// The directory that a build of several updates makes for them. Like a
// part file it is known to the signal handler from before it exists, and
// the handler removes it after the part files in it; removed too when the
// object goes without keep(). Removing it never removes what it holds: a
// directory that holds anything else stays. One at a time.
class MadeDirectory {
 public:
  MadeDirectory() = default;
  ~MadeDirectory();
  MadeDirectory(const MadeDirectory&) = delete;
  MadeDirectory& operator=(const MadeDirectory&) = delete;

  // Makes the directory path, which must not exist.
  bool make(const std::string& path, std::string* error);
  // The build is complete: the directory stays.
  void keep();

 private:
  std::string name;
  bool live = false;
};

// Held while a part file is made (created, or opened with O_CREAT): the
// signal handler waits until every such step is done before it removes the
// part files, so that no thread makes one behind its back; the thread that
// holds it does not take the signal meanwhile. When the program is already
// ending by a signal, the constructor waits for the end instead.
class MakingPartFile {
 public:
  MakingPartFile();
  ~MakingPartFile();
  MakingPartFile(const MakingPartFile&) = delete;
  MakingPartFile& operator=(const MakingPartFile&) = delete;

 private:
  sigset_t before;  // this thread's signal mask
};

// The prefix of the part file for an output: beside it, or in $TMPDIR (else
// /tmp) for standard output.
std::string part_prefix(const std::string& output);

}  // namespace builder
