#include <windows.h>

#include "process/run_and_wait.h"
#include "uninstall_command_line.h"

namespace {

// Receives the uninstaller's exit status. Nothing reads it: the launcher ends
// with 0 whatever the uninstaller reported, and also when it could not run.
DWORD ChildExitStatus = 0;

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  RunAndWait(UninstallCommandLine, ChildExitStatus);
  return 0;
}
