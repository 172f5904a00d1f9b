/*
 * Binds RunAndWaitWith to a Kernel32 forwarder, made afresh on the stack for each call.
 */
#include "process/run_and_wait.h"

#include "process/kernel32.h"
#include "process/run_and_wait_with.h"

bool RunAndWait(const char* commandLine, DWORD& exitStatus) {
  Kernel32 kernel32;
  return RunAndWaitWith(kernel32, commandLine, exitStatus);
}
