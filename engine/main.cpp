// The apply engine's entry point. Run without arguments, as an update always
// has been, it carries out the package appended to it in the current
// directory. An argument asks for help, the version, a check that changes
// nothing, or another directory to work in (-C DIR, --directory=DIR, as
// tar takes it); any other is an error that changes nothing. The arguments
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

// Text that came from the command line, shown as the package's names are.
void put_text(const char* text) {
  ULONG written;
  DosWriteText(HF_STDERR, text, ULONG(strlen(text)), &written);
}

bool is(const char* arg, const char* name) { return strcmp(arg, name) == 0; }

// What the command line asks for.
struct Arguments {
  bool check = false;
  const char* directory = nullptr;  // -C: where to work; nullptr: here
  const char* wrong = nullptr;      // the first argument that is not one of ours
  const char* lacking = nullptr;    // an option whose directory is missing
};

// --check and the directory, each at most once, in any order. Help and the
// version stand alone: main takes them before this.
Arguments read_arguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc && a.wrong == nullptr && a.lacking == nullptr; i++) {
    const char* arg = argv[i];
    const char* dir = nullptr;
    bool directoryOption = false;
    if (is(arg, "--check") && !a.check) {
      a.check = true;
      continue;
    }
    if (is(arg, "-C") || is(arg, "--directory")) {
      directoryOption = true;
      if (i + 1 == argc) {
        a.lacking = arg;
        break;
      }
      dir = argv[++i];
    } else if (strncmp(arg, "--directory=", 12) == 0) {
      directoryOption = true;
      dir = arg + 12;
    }
    // An empty directory names none; a second one is not taken either, so
    // that no run works somewhere its caller did not mean.
    if (directoryOption && a.directory == nullptr && dir[0] != '\0') {
      a.directory = dir;
      continue;
    }
    if (directoryOption && dir[0] == '\0') {
      a.lacking = arg;
      break;
    }
    a.wrong = arg;
  }
  return a;
}

// The error of a wrong command line, on standard error: the program's name,
// what is wrong and the argument, and where to look. Status 2.
[[noreturn]] void refuse(const char* self, int16_t message, const char* arg) {
  put_text(self);
  put(HF_STDERR, message_table.text[message]);
  put_text(arg);
  put(HF_STDERR, message_table.text[MSG_TRY_HELP]);
  DosExit(EXIT_PROCESS, EXIT_USAGE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) DosExit(EXIT_PROCESS, ULONG(run_update()));
  const char* arg = argv[1];
  bool one = argc == 2;
  if (one && is(arg, "--check")) DosExit(EXIT_PROCESS, ULONG(run_check()));
  // The texts below are the message table's; a run reports it damaged.
  if (!message_table_load()) DosExit(EXIT_PROCESS, ULONG(run_update()));
  const char* self = argv[0] != nullptr ? argv[0] : "update";
  if (one && (is(arg, "-h") || is(arg, "--help"))) {
    put(HF_STDOUT, message_table.text[MSG_USAGE]);
    put(HF_STDOUT, self);
    put(HF_STDOUT, message_table.text[MSG_HELP]);
    DosExit(EXIT_PROCESS, 0);
  }
  if (one && is(arg, "--version")) {
    put(HF_STDOUT, message_table.text[MSG_VERSION]);
    put(HF_STDOUT, PARVANE_VERSION_TEXT "\n");
    DosExit(EXIT_PROCESS, 0);
  }
  // Help and the version take nothing behind them: what follows is wrong.
  bool alone = is(arg, "-h") || is(arg, "--help") || is(arg, "--version");
  Arguments a;
  if (alone) {
    a.wrong = argv[2];
  } else {
    a = read_arguments(argc, argv);
  }
  if (a.lacking != nullptr) refuse(self, MSG_DIRECTORY_MISSING, a.lacking);
  if (a.wrong != nullptr) refuse(self, MSG_UNKNOWN_ARGUMENT, a.wrong);
  // The run works in the directory given exactly as if started there: every
  // name of the package, the lock and the journal are relative to it. One
  // that cannot be entered ends the run before anything is opened.
  if (a.directory != nullptr && DosSetCurrentDir(a.directory) != NO_ERROR) {
    const int reason = DosQueryLastReason();
    put_text(self);
    put(HF_STDERR, message_table.text[MSG_DIRECTORY_REFUSED]);
    put_text(a.directory);
    if (reason != 0) {
      put(HF_STDERR, ": ");
      put(HF_STDERR, DosReasonText(reason));
    }
    put(HF_STDERR, "\n");
    DosExit(EXIT_PROCESS, EXIT_USAGE);
  }
  DosExit(EXIT_PROCESS, ULONG(a.check ? run_check() : run_update()));
}
