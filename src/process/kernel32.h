/*
 * Binds RunAndWaitWith's Api parameter to the platform itself: each member hands its arguments
 * unchanged to the global kernel32 function of the same name and returns that function's result,
 * with nothing checked or added.
 */
#pragma once

#include <windows.h>

// The real process services for RunAndWaitWith: plain forwarders that the
// compiler turns into direct kernel32 calls.
struct Kernel32 {
  BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                      LPSECURITY_ATTRIBUTES processAttributes,
                      LPSECURITY_ATTRIBUTES threadAttributes,
                      BOOL inheritHandles, DWORD creationFlags,
                      LPVOID environment, LPCSTR currentDirectory,
                      LPSTARTUPINFOA startupInfo,
                      LPPROCESS_INFORMATION processInformation) {
    // The :: prefix selects the global function; without it, the name would resolve to this member
    // and the call would recurse without end.
    return ::CreateProcessA(applicationName, commandLine, processAttributes,
                            threadAttributes, inheritHandles, creationFlags,
                            environment, currentDirectory, startupInfo,
                            processInformation);
  }
  BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
  }
  BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    return ::GetExitCodeProcess(process, exitCode);
  }
};
