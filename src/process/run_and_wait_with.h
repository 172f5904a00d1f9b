#pragma once

#include <windows.h>

#include <cstddef>

#include "process/unique_handle.h"

// The longest command line CreateProcessA accepts: 32,767 characters, the
// terminating zero included.
inline constexpr std::size_t MaxCommandLine = 32767;

// RunAndWait, written against Api: an object offering CreateProcessA,
// CloseHandle, WaitForSingleObject and GetExitCodeProcess with kernel32's
// signatures. The launcher binds it to kernel32 itself (process/kernel32.h);
// tests bind it to a recording stand-in. It calls no library function, since
// the launcher's image has no C runtime.
template <class Api>
bool RunAndWaitWith(Api& api, const char* commandLine, DWORD& exitStatus) {
  if (commandLine == nullptr) {
    commandLine = "";
  }
  // A line the platform cannot take is never started; the scan stops at the
  // limit, so an unterminated buffer is not read beyond it.
  std::size_t length = 0;
  while (length < MaxCommandLine && commandLine[length] != '\0') {
    ++length;
  }
  if (length == MaxCommandLine) {
    return false;
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.wShowWindow = SW_SHOWNORMAL;
  startup.dwFlags = STARTF_USESHOWWINDOW;

  // The caller's own characters, though the parameter is not const: the ANSI
  // call converts the line to UTF-16 and writes only to that copy (the wide
  // call is the one that may write to the buffer it gets), so a read-only
  // line, as the launcher's is, is safe to hand over.
  PROCESS_INFORMATION created;
  if (!api.CreateProcessA(nullptr, const_cast<char*>(commandLine), nullptr, nullptr, FALSE, 0,
                          nullptr, nullptr, &startup, &created)) {
    return false;
  }
  UniqueHandle<Api> process(api, created.hProcess);
  UniqueHandle<Api> thread(api, created.hThread);
  thread.Close();

  bool obtained = false;
  if (api.WaitForSingleObject(process.Get(), INFINITE) != WAIT_FAILED) {
    DWORD status;
    if (api.GetExitCodeProcess(process.Get(), &status)) {
      exitStatus = status;
      obtained = true;
    }
  }
  return obtained;
}
