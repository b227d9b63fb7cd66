// The apply engine's entry point. Run without arguments, as an update always
// has been, it carries out the package appended to it. An argument asks for
// help, the version, a check that changes nothing, or a report or log file
// beside the run; any other is an error that changes nothing. The arguments
// are read before anything is printed or opened for writing, so
// "./update --help" never starts an update.
#include <string.h>

#include "console/console.h"
#include "engine/run.h"
#include "platform/os2.h"

namespace {

constexpr int EXIT_USAGE = 2;

void put(HFILE handle, const char* text) {
  ULONG written;
  DosWrite(handle, text, ULONG(strlen(text)), &written);
}

bool is(const char* arg, const char* name) { return strcmp(arg, name) == 0; }

// "PROGRAM: WHAT ARGUMENT" and the hint to --help, status 2.
[[noreturn]] void usage_error(const char* self, int16_t what, const char* arg) {
  ULONG written;
  DosWriteText(HF_STDERR, self, ULONG(strlen(self)), &written);
  put(HF_STDERR, message_table.text[what]);
  DosWriteText(HF_STDERR, arg, ULONG(strlen(arg)), &written);
  put(HF_STDERR, message_table.text[MSG_TRY_HELP]);
  DosExit(EXIT_PROCESS, EXIT_USAGE);
}

// The file named by an option that takes one, as "--report FILE" or
// "--report=FILE": *path set and true when arg is that option.
bool file_option(const char* self, const char* option, int argc, char** argv, int* i, const char** path) {
  const char* arg = argv[*i];
  size_t n = strlen(option);
  if (strncmp(arg, option, n) != 0 || (arg[n] != 0 && arg[n] != '=')) return false;
  // Given twice, the second is a wrong argument.
  if (*path != nullptr) usage_error(self, MSG_UNKNOWN_ARGUMENT, arg);
  const char* value = arg[n] == '=' ? arg + n + 1 : *i + 1 < argc ? argv[++*i] : nullptr;
  if (value == nullptr || *value == 0) usage_error(self, MSG_NEEDS_FILE, option);
  *path = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) DosExit(EXIT_PROCESS, ULONG(run_update()));
  // The texts below are the message table's; a run reports it damaged.
  if (!message_table_load()) DosExit(EXIT_PROCESS, ULONG(run_update()));
  const char* self = argv[0] != nullptr ? argv[0] : "update";
  const char* arg = argv[1];
  if (argc == 2 && (is(arg, "-h") || is(arg, "--help"))) {
    put(HF_STDOUT, message_table.text[MSG_USAGE]);
    put(HF_STDOUT, self);
    put(HF_STDOUT, message_table.text[MSG_HELP]);
    DosExit(EXIT_PROCESS, 0);
  }
  if (argc == 2 && is(arg, "--version")) {
    put(HF_STDOUT, message_table.text[MSG_VERSION]);
    put(HF_STDOUT, PARVANE_VERSION_TEXT "\n");
    DosExit(EXIT_PROCESS, 0);
  }
  // Help and the version come alone: what follows them is a wrong argument.
  if (is(arg, "-h") || is(arg, "--help") || is(arg, "--version")) usage_error(self, MSG_UNKNOWN_ARGUMENT, argv[2]);
  bool check = false;
  const char* reportPath = nullptr;
  const char* logPath = nullptr;
  for (int i = 1; i < argc; i++) {
    if (is(argv[i], "--check") && !check) {
      check = true;
      continue;
    }
    if (file_option(self, "--report", argc, argv, &i, &reportPath) ||
        file_option(self, "--log", argc, argv, &i, &logPath))
      continue;
    // The first argument that is not one of these, or the second of them.
    usage_error(self, MSG_UNKNOWN_ARGUMENT, argv[i]);
  }
  if (!run_files_open(self, reportPath, logPath, check)) DosExit(EXIT_PROCESS, EXIT_USAGE);
  int status = check ? run_check() : run_update();
  run_files_close(status);
  DosExit(EXIT_PROCESS, ULONG(status));
}
