#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "process/unique_handle.h"

// The longest command line CreateProcessA accepts, terminator included.
inline constexpr std::size_t MaxCommandLine = 32768;

// RunAndWait, written against Api: an object offering CreateProcessA,
// CloseHandle, WaitForSingleObject and GetExitCodeProcess with kernel32's
// signatures. The launcher binds it to kernel32 itself (process/kernel32.h);
// tests bind it to a recording stand-in.
template <class Api>
bool RunAndWaitWith(Api& api, std::string_view commandLine, DWORD& exitStatus) {
  // CreateProcessA wants a writable, zero-terminated buffer; ours, so that the
  // caller's string stays read-only. A line the platform cannot take, or one
  // with an embedded zero that would silently cut it short, is never started.
  if (commandLine.size() >= MaxCommandLine ||
      commandLine.find('\0') != std::string_view::npos) {
    return false;
  }
  char buffer[MaxCommandLine];
  if (!commandLine.empty()) {
    std::memcpy(buffer, commandLine.data(), commandLine.size());
  }
  buffer[commandLine.size()] = '\0';

  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.wShowWindow = SW_SHOWNORMAL;
  startup.dwFlags = STARTF_USESHOWWINDOW;

  PROCESS_INFORMATION created;
  if (!api.CreateProcessA(nullptr, buffer, nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &created)) {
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
