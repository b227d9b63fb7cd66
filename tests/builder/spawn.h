// Running the builder as a user's shell would: standard output into a pipe
// or onto a terminal, standard error onto a terminal, extra environment, and
// a child left running so that a test can signal it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"

namespace spawn {

enum class Stream { File, Pipe, Terminal };

struct Setup {
  Stream out = Stream::File;
  Stream err = Stream::File;
  std::vector<std::string> env;  // NAME=value, added to the test's own
  unsigned short columns = 0;    // a terminal's width (0: left as the system makes it)
};

// Runs argv in dir to its end and returns what it wrote; a terminal's output
// comes back as the terminal received it. status as harness::RunResult.
harness::RunResult run(const std::vector<std::string>& argv, const std::string& dir, const Setup& setup);

// A child started with standard output and error thrown away.
class Running {
 public:
  Running(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env = {});
  ~Running();  // kills and reaps the child if it still runs
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  pid_t id() const { return pid; }
  // The raw wait status once the child ends.
  int wait();
  // Whether the child still runs (not reaped).
  bool running();

 private:
  pid_t pid;
  bool reaped = false;
  int status = 0;
};

}  // namespace spawn
