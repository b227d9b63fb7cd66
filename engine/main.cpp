// The apply engine's entry point. Run without arguments, as an update always
// has been, it carries out the package appended to it in the current
// directory. An argument asks for help, the version, a check that changes
// nothing, the undo of the last update (--undo) or an update without one
// (--no-undo), another directory to work in (-C DIR, --directory=DIR, as tar
// takes it), or a report or log file beside the run; any other is an error
// that changes nothing. The arguments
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
  bool undo = false;     // --undo: put back what the last update changed
  bool noUndo = false;   // --no-undo: this update keeps no way back
  const char* directory = nullptr;  // -C: where to work; nullptr: here
  const char* report = nullptr;     // --report FILE
  const char* log = nullptr;        // --log FILE
  const char* wrong = nullptr;      // the first argument that is not one of ours
  const char* lacking = nullptr;    // an option whose directory is missing
  const char* lackingFile = nullptr;  // an option whose file is missing
};

// The file named by an option that takes one, as "--report FILE" or
// "--report=FILE": true when arg is that option. *path is set, or *lacking
// when no file follows; a second use of it is a wrong argument.
bool file_option(const char* option, int argc, char** argv, int* i, const char** path, const char** lacking,
                 const char** wrong) {
  const char* arg = argv[*i];
  size_t n = strlen(option);
  if (strncmp(arg, option, n) != 0 || (arg[n] != 0 && arg[n] != '=')) return false;
  const char* value = arg[n] == '=' ? arg + n + 1 : *i + 1 < argc ? argv[++*i] : nullptr;
  if (*path != nullptr) *wrong = arg;
  else if (value == nullptr || *value == 0) *lacking = option;
  else *path = value;
  return true;
}

// --check, the directory, the report and the log, each at most once, in any
// order. Help and the version stand alone: main takes them before this.
Arguments read_arguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc && a.wrong == nullptr && a.lacking == nullptr && a.lackingFile == nullptr; i++) {
    const char* arg = argv[i];
    const char* dir = nullptr;
    bool directoryOption = false;
    // --check and --undo exclude each other, as --undo and --no-undo do.
    if (is(arg, "--check") && !a.check && !a.undo) {
      a.check = true;
      continue;
    }
    if (is(arg, "--undo") && !a.undo && !a.check && !a.noUndo) {
      a.undo = true;
      continue;
    }
    if (is(arg, "--no-undo") && !a.noUndo && !a.undo) {
      a.noUndo = true;
      continue;
    }
    if (file_option("--report", argc, argv, &i, &a.report, &a.lackingFile, &a.wrong) ||
        file_option("--log", argc, argv, &i, &a.log, &a.lackingFile, &a.wrong))
      continue;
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
  if (a.lackingFile != nullptr) refuse(self, MSG_NEEDS_FILE, a.lackingFile);
  if (a.wrong != nullptr) refuse(self, MSG_UNKNOWN_ARGUMENT, a.wrong);
  // The report and the log are named from where the update was started,
  // before it goes to the installation's directory.
  if (!run_files_open(self, a.report, a.log, a.check)) DosExit(EXIT_PROCESS, EXIT_USAGE);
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
    run_files_close(EXIT_USAGE);
    DosExit(EXIT_PROCESS, EXIT_USAGE);
  }
  int status = a.check ? run_check() : a.undo ? run_undo() : run_update(!a.noUndo);
  run_files_close(status);
  DosExit(EXIT_PROCESS, ULONG(status));
}
