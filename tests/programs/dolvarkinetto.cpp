// Stand-in for the product's uninstaller, for the end-to-end tests: records
// what it was started with and then does what its environment tells it to.
//
//   KIVEX_STANDIN_OUT     folder for report.txt (written at start) and
//                         ended.txt (written just before a normal exit)
//   KIVEX_STANDIN_ACT     "exit N", "sleep MS" (then exit 0), "crash",
//                         "hold NAME": set the event NAME-running and wait,
//                         without limit, for the event NAME-release (both
//                         made by the test), then exit 0; or "spawn ACT":
//                         start a grandchild (this program again, reporting
//                         to OUT\grandchild, doing ACT) and exit 0 at once
//   KIVEX_STANDIN_HANDLE  a handle value whose validity in this process is
//                         reported (did a handle get inherited?)
//
// report.txt holds key=value lines: pid, bits (32 or 64: which build ran),
// image (this program's own path), cmdline, cwd, token (the value of
// KIVEX_E2E_TOKEN), startup_flags, show_window, handle_valid. Paths, the
// command line and the environment are read through the wide calls, and
// written in UTF-8, so that folder names outside the ANSI code page come
// through intact.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) {
    return std::string();
  }
  std::string utf8(length, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], length, nullptr, nullptr);
  utf8.resize(length - 1);
  return utf8;
}

// An environment variable, read through the wide call (the ANSI one would
// turn a folder name outside the ANSI code page into question marks).
std::wstring Env(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, &value[0], static_cast<DWORD>(value.size()));
  value.resize(length < value.size() ? length : 0);
  return value;
}

// ASCII environment values (acts, handle values, tokens) as narrow strings.
std::string Narrow(const std::wstring& text) { return Utf8(text.c_str()); }

void WriteFileText(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ExitProcess(91);
  }
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

bool HandleIsValid(const std::string& value) {
  if (value.empty()) {
    return false;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoull(value.c_str(), nullptr, 10)));
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

// Held until the test lets it go: the test knows that this program is
// running, and that it cannot end before the test sets NAME-release; a test
// that orders ends this way never depends on how long anything takes.
// Without both events there is no hold: the program ends with 94 at once.
void Hold(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  HANDLE running = OpenEventW(EVENT_MODIFY_STATE, FALSE, (wide + L"-running").c_str());
  HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, (wide + L"-release").c_str());
  if (running == nullptr || release == nullptr || !SetEvent(running) ||
      WaitForSingleObject(release, INFINITE) != WAIT_OBJECT_0) {
    ExitProcess(94);
  }
  CloseHandle(running);
  CloseHandle(release);
}

void SpawnGrandchild(const std::wstring& out, const std::wstring& act) {
  const std::wstring folder = out + L"\\grandchild";
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"KIVEX_STANDIN_OUT", folder.c_str());
  SetEnvironmentVariableW(L"KIVEX_STANDIN_ACT", act.c_str());
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size())));
  std::wstring commandLine = L"\"" + self + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created;
  if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &created)) {
    ExitProcess(92);
  }
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Probe the handle first, before this process opens any of its own.
  const bool handleValid = HandleIsValid(Narrow(Env(L"KIVEX_STANDIN_HANDLE")));

  const std::wstring out = Env(L"KIVEX_STANDIN_OUT");
  if (out.empty()) {
    return 90;
  }
  STARTUPINFOW startup;
  GetStartupInfoW(&startup);
  // Room for any path, not just MAX_PATH: a truncated one would hide a fault.
  std::wstring cwd(32768, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), &cwd[0]));
  std::wstring image(32768, L'\0');
  image.resize(GetModuleFileNameW(nullptr, &image[0], static_cast<DWORD>(image.size())));

  std::string report;
  report += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  report += "bits=" + std::to_string(8 * sizeof(void*)) + "\n";
  report += "image=" + Utf8(image.c_str()) + "\n";
  report += "cmdline=" + Utf8(GetCommandLineW()) + "\n";
  report += "cwd=" + Utf8(cwd.c_str()) + "\n";
  report += "token=" + Narrow(Env(L"KIVEX_E2E_TOKEN")) + "\n";
  report += "startup_flags=" + std::to_string(startup.dwFlags) + "\n";
  report += "show_window=" + std::to_string(startup.wShowWindow) + "\n";
  report += std::string("handle_valid=") + (handleValid ? "1" : "0") + "\n";
  WriteFileText(out + L"\\report.txt", report);

  const std::wstring wideAct = Env(L"KIVEX_STANDIN_ACT");
  const std::string act = Narrow(wideAct);
  const std::string verb = act.substr(0, act.find(' '));
  const std::string argument = act.find(' ') == std::string::npos ? "" : act.substr(act.find(' ') + 1);
  int status = 0;
  if (verb == "exit") {
    status = std::atoi(argument.c_str());
  } else if (verb == "sleep") {
    Sleep(static_cast<DWORD>(std::strtoul(argument.c_str(), nullptr, 10)));
  } else if (verb == "crash") {
    // A real access violation, ending with its exception code; no error box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (verb == "hold") {
    Hold(argument);
  } else if (verb == "spawn") {
    // The grandchild's own act: what follows "spawn " (none after a bare "spawn").
    const std::size_t blank = wideAct.find(L' ');
    SpawnGrandchild(out, blank == std::wstring::npos ? std::wstring() : wideAct.substr(blank + 1));
  } else if (!verb.empty()) {
    return 93;
  }
  WriteFileText(out + L"\\ended.txt", "ended\n");
  return status;
}
