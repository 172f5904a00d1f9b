#pragma once

#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// Stands in for the four kernel32 process services that RunAndWaitWith uses:
// records every call with the arguments it was given and answers as scripted.
// It hands out made-up handle values and never touches a real process.
class RecordingKernel32 {
 public:
  static inline const HANDLE ProcessHandle = reinterpret_cast<HANDLE>(0x1110);
  static inline const HANDLE ThreadHandle = reinterpret_cast<HANDLE>(0x2220);
  static constexpr DWORD ScribbledStatus = 0xDEADBEEF;

  struct Call {
    std::string name;
    HANDLE handle = nullptr;  // CloseHandle, WaitForSingleObject, GetExitCodeProcess
    DWORD milliseconds = 0;   // WaitForSingleObject
  };

  // What CreateProcessA was given, copied at the time of the call.
  struct Creation {
    LPCSTR applicationName;
    LPSTR commandLinePointer;
    std::string commandLine;
    LPSECURITY_ATTRIBUTES processAttributes;
    LPSECURITY_ATTRIBUTES threadAttributes;
    BOOL inheritHandles;
    DWORD creationFlags;
    LPVOID environment;
    LPCSTR currentDirectory;
    STARTUPINFOA startup;
  };

  // The script.
  bool createSucceeds = true;
  DWORD waitResult = WAIT_OBJECT_0;
  bool waitThrows = false;
  bool exitCodeSucceeds = true;
  DWORD exitCode = 0;

  // The record.
  std::vector<Call> calls;
  std::vector<Creation> creations;

  BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                      LPSECURITY_ATTRIBUTES processAttributes,
                      LPSECURITY_ATTRIBUTES threadAttributes,
                      BOOL inheritHandles, DWORD creationFlags,
                      LPVOID environment, LPCSTR currentDirectory,
                      LPSTARTUPINFOA startupInfo,
                      LPPROCESS_INFORMATION processInformation) {
    calls.push_back({"CreateProcessA"});
    Creation creation{applicationName,
                      commandLine,
                      commandLine != nullptr ? std::string(commandLine) : std::string(),
                      processAttributes,
                      threadAttributes,
                      inheritHandles,
                      creationFlags,
                      environment,
                      currentDirectory,
                      {}};
    std::memcpy(&creation.startup, startupInfo, sizeof creation.startup);
    creations.push_back(creation);
    if (!createSucceeds) {
      return FALSE;
    }
    processInformation->hProcess = ProcessHandle;
    processInformation->hThread = ThreadHandle;
    processInformation->dwProcessId = 40;
    processInformation->dwThreadId = 44;
    return TRUE;
  }

  BOOL CloseHandle(HANDLE handle) {
    calls.push_back({"CloseHandle", handle});
    return TRUE;
  }

  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    calls.push_back({"WaitForSingleObject", handle, milliseconds});
    if (waitThrows) {
      throw std::runtime_error("wait interrupted");
    }
    return waitResult;
  }

  BOOL GetExitCodeProcess(HANDLE process, LPDWORD status) {
    calls.push_back({"GetExitCodeProcess", process});
    if (!exitCodeSucceeds) {
      *status = ScribbledStatus;  // what a failing platform may leave behind
      return FALSE;
    }
    *status = exitCode;
    return TRUE;
  }
};
