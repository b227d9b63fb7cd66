// The apply engine's entry point. It takes no arguments and reads no
// environment: everything it does is fixed by the package appended to it.
#include "engine/run.h"
#include "platform/os2.h"

int main() { DosExit(EXIT_PROCESS, ULONG(run_update())); }
