// The apply engine's entry point. Run without arguments, as an update always
// has been, it carries out the package appended to it. An argument asks for
// help, the version, or a check that changes nothing; any other is an error
// that changes nothing. The arguments are read before anything is printed or
// opened for writing, so "./update --help" never starts an update.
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
  // The first argument that is not one of these, or the second of them.
  const char* wrong = one || !(is(arg, "--check") || is(arg, "-h") || is(arg, "--help") || is(arg, "--version"))
                          ? arg
                          : argv[2];
  ULONG written;
  DosWriteText(HF_STDERR, self, ULONG(strlen(self)), &written);
  put(HF_STDERR, message_table.text[MSG_UNKNOWN_ARGUMENT]);
  DosWriteText(HF_STDERR, wrong, ULONG(strlen(wrong)), &written);
  put(HF_STDERR, message_table.text[MSG_TRY_HELP]);
  DosExit(EXIT_PROCESS, EXIT_USAGE);
}
