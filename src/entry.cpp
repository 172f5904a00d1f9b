// The image's entry point, bound directly to the platform's start-up. The
// launcher reads no arguments and no environment, so a C runtime's start-up
// would only parse what nobody reads and bring imports nobody calls; the
// image carries none (cmake/NoRuntimeImage.cmake). Windows calls KivexEntry
// once; it ends the process itself, with 0, whatever happened.
#include <windows.h>

#include "process/run_and_wait.h"
#include "uninstall_command_line.h"

namespace {

// Receives the uninstaller's exit status. Nothing reads it: the launcher ends
// with 0 whatever the uninstaller reported, and also when it could not run.
DWORD ChildExitStatus = 0;

}  // namespace

extern "C" [[noreturn]] void WINAPI KivexEntry() {
  RunAndWait(UninstallCommandLine, ChildExitStatus);
  ExitProcess(0);
}
