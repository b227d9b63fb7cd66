// Runs the engine inside the test's own process, so that a test can make
// chosen service calls fail or watch them through the platform's hooks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/run.h"
#include "platform/os2.h"

namespace harness {

// Runs the engine over the self-applying file update, in dir, its console
// going to console (by default nowhere); returns the run's exit code.
// keepUndo false runs it as --no-undo does, for a test that counts the
// service calls or flushes of the update's own work.
// Runs run (run_update or run_undo) inside the test's process as the
// engine runs in dir, its console going to console.
template <class Run>
int run_in_process_with(const std::string& update, const std::string& dir, const char* console, Run run) {
  char cwd[4096];
  EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
  int fd = open(console, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  platform_set_console_fd(fd);
  platform_set_module_path(update.c_str());
  EXPECT_EQ(chdir(dir.c_str()), 0);
  int code = run();
  EXPECT_EQ(chdir(cwd), 0);
  platform_set_module_path(nullptr);
  platform_set_console_fd(-1);
  close(fd);
  return code;
}

inline int run_in_process(const std::string& update, const std::string& dir,
                          const char* console = "/dev/null", bool keepUndo = true) {
  return run_in_process_with(update, dir, console, [keepUndo] { return run_update(keepUndo); });
}

// The same for update --undo.
inline int undo_in_process(const std::string& update, const std::string& dir, const char* console = "/dev/null") {
  return run_in_process_with(update, dir, console, [] { return run_undo(); });
}

}  // namespace harness
