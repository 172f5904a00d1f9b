#pragma once
// What the end-to-end cases share: sandbox folders with the launcher and the
// stand-in uninstaller installed in them, programs started and awaited the
// way a parent would, and the stand-in's report. Paths are wide strings, so
// that folders may have any name a customer's may have; the stand-in writes
// its report in UTF-8.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../kit/remove_tree.h"

namespace e2e {

// Longest a case waits for something that must happen (a program ends, a
// held stand-in runs) before it counts as hung; generous, as the suite also
// runs inside an emulated machine. A guard only: no case passes or fails by
// how long a run took while it stays within this.
inline constexpr DWORD HangLimitMs = 60000;

// How long a case keeps a held stand-in (HeldStandIn) from ending, once it
// runs, before it lets it go: time for a program that does not wait for the
// stand-in to end too early, and so be seen. One that waits cannot end while
// the stand-in is held, however slow the machine: a check made in this time
// can catch only a program that does not wait, never fail one that does.
inline constexpr DWORD HoldMs = 2000;

inline std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(length, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], length,
                      nullptr, nullptr);
  return utf8;
}

inline std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

inline std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

inline std::wstring DriverFolder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\'));
}

// True for a 32-bit program on 64-bit Windows.
inline bool UnderWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// The stand-in build that the launcher is to start here: on 64-bit Windows
// the uninstaller may be a 64-bit program, so under WoW64 it is the x64 one.
inline std::wstring StandInBuild() {
  return DriverFolder() + (UnderWow64() ? L"\\x64\\Dolvarkinetto.exe" : L"\\Dolvarkinetto.exe");
}
inline std::string StandInBits() { return sizeof(void*) == 8 || UnderWow64() ? "64" : "32"; }

// The system folder as 64-bit programs see it; a 32-bit program under WoW64
// reaches it only through Sysnative, since System32 is redirected for it.
inline std::wstring NativeSystemFolder() {
  wchar_t windows[MAX_PATH];
  GetSystemWindowsDirectoryW(windows, MAX_PATH);
  return std::wstring(windows) + (UnderWow64() ? L"\\Sysnative" : L"\\System32");
}
// The system folder as this (the launcher's own bitness) process sees it.
inline std::wstring OwnSystemFolder() {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  return system;
}

inline bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The file's bytes; nothing when it cannot be opened.
inline std::optional<std::string> ReadAll(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (DWORD got = 0; ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0;) bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

// Writes the file anew with these bytes, through the wide call (a narrow
// stream would take the path through the ANSI code page).
inline void WriteAll(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE ||
      !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written != bytes.size()) {
    ADD_FAILURE() << "cannot write " << Utf8(path) << ": error " << GetLastError();
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// True when the PE image at path carries an Authenticode signature: its
// certificate table (data directory 4) is not empty.
inline bool CarriesSignature(const std::wstring& path) {
  const std::string image = ReadAll(path).value_or(std::string());
  auto u32 = [&](std::size_t at) -> DWORD {
    DWORD value = 0;
    if (at + 4 <= image.size()) std::memcpy(&value, image.data() + at, 4);
    return value;
  };
  const std::size_t header = u32(0x3C);
  if (image.size() < header + 24 + 2 || image.compare(header, 4, std::string("PE\0\0", 4)) != 0) return false;
  const std::size_t optional = header + 24;
  const WORD magic = static_cast<WORD>(u32(optional) & 0xFFFF);
  const std::size_t directories = optional + (magic == 0x20B ? 112 : 96);
  return u32(directories + 4 * 8 + 4) != 0;
}

inline void Install(const std::wstring& from, const std::wstring& to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    ADD_FAILURE() << "cannot copy " << Utf8(from) << " to " << Utf8(to) << ": error "
                  << GetLastError();
  }
}

enum class Installed { Both, LauncherOnly, UninstallerOnly, SignedLauncherAndUninstaller };

// Where, under the sandbox's root, the product is installed and which folder
// serves as a current directory that is neither the product's nor the
// driver's. Either may be nested ("Program Files (x86)\Kivex").
struct Folders {
  std::wstring app = L"app";
  std::wstring elsewhere = L"elsewhere";
  // When set, app gets a last folder whose name brings the launcher's full
  // path to exactly this many characters.
  std::size_t launcherPathLength = 0;
};

// A fresh folder per case: the product's folder (the launcher and the
// stand-in uninstaller), out\ (where the stand-in reports) and a current
// directory elsewhere.
class Sandbox {
 public:
  explicit Sandbox(Installed installed = Installed::Both, Folders folders = {}) {
    static int counter = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // A folder that an interrupted earlier run left behind is passed over,
    // never reused: Wine hands out the same process ids again.
    bool created = false;
    for (int tries = 0; !created && tries < 1000; ++tries) {
      root_ = std::wstring(temp) + L"kivex-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(++counter);
      created = CreateDirectoryW(root_.c_str(), nullptr) != 0;
      if (!created && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    if (!created) ADD_FAILURE() << "cannot create " << Utf8(root_);
    app_ = root_ + L"\\" + folders.app;
    if (folders.launcherPathLength != 0) {
      const std::wstring head = L"\\Kivex ", tail = L" suite", name = L"\\KivexUninstall.exe";
      const std::size_t fixed = app_.size() + head.size() + tail.size() + name.size();
      if (folders.launcherPathLength <= fixed) {
        ADD_FAILURE() << "the sandbox's root is too long for a launcher path of "
                      << folders.launcherPathLength << " characters";
      } else {
        app_ += head + std::wstring(folders.launcherPathLength - fixed, L'k') + tail;
      }
    }
    elsewhere_ = root_ + L"\\" + folders.elsewhere;
    for (const std::wstring& folder : {app_, Out(), elsewhere_}) MakeFolders(folder);

    if (installed == Installed::SignedLauncherAndUninstaller) {
      // Signed at test time by the signing check, with a throw-away certificate.
      Install(DriverFolder() + L"\\signed\\KivexUninstall.exe", Launcher());
    } else if (installed != Installed::UninstallerOnly) {
      Install(DriverFolder() + L"\\KivexUninstall.exe", Launcher());
    }
    if (installed != Installed::LauncherOnly) Install(StandInBuild(), Uninstaller());
  }
  ~Sandbox() { RemoveTree(root_); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::wstring& App() const { return app_; }
  std::wstring Out() const { return root_ + L"\\out"; }
  const std::wstring& Elsewhere() const { return elsewhere_; }
  std::wstring Launcher() const { return app_ + L"\\KivexUninstall.exe"; }
  std::wstring Uninstaller() const { return app_ + L"\\Dolvarkinetto.exe"; }

 private:
  // The folder and every missing one above it, up to the root (which exists).
  void MakeFolders(const std::wstring& folder) const {
    for (std::size_t at = folder.find(L'\\', root_.size() + 1);; at = folder.find(L'\\', at + 1)) {
      const std::wstring upTo = folder.substr(0, at);
      if (!CreateDirectoryW(upTo.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        ADD_FAILURE() << "cannot create " << Utf8(upTo) << ": error " << GetLastError();
      }
      if (at == std::wstring::npos) break;
    }
  }

  std::wstring root_;
  std::wstring app_;
  std::wstring elsewhere_;
};

// Sets environment variables for the programs this driver starts (they
// inherit its environment) and takes them back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<std::wstring, std::wstring>> variables) {
    for (const auto& [name, value] : variables) {
      SetEnvironmentVariableW(name.c_str(), value.c_str());
      names_.push_back(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& name : names_) SetEnvironmentVariableW(name.c_str(), nullptr);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::wstring> names_;
};

struct Start {
  std::wstring program;
  std::wstring arguments;
  std::wstring directory;          // empty: the driver's own
  std::optional<WORD> show;        // passed with STARTF_USESHOWWINDOW
  HANDLE inheritable = nullptr;    // started with handle inheritance when set
};

// True once PROCESS (none: never) has ended within limitMs.
inline bool ProcessEnded(HANDLE process, DWORD limitMs) {
  return process != nullptr && WaitForSingleObject(process, limitMs) == WAIT_OBJECT_0;
}
inline DWORD ProcessExitStatus(HANDLE process) {
  DWORD status = 0xFFFFFFFF;
  GetExitCodeProcess(process, &status);
  return status;
}

// A started program; terminated if a failed check leaves it running.
class Running {
 public:
  explicit Running(const Start& start) {
    std::wstring commandLine = Quoted(start.program);
    if (!start.arguments.empty()) commandLine += L" " + start.arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (start.show) {
      startup.dwFlags = STARTF_USESHOWWINDOW;
      startup.wShowWindow = *start.show;
    }
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, start.inheritable != nullptr,
                        0, nullptr, start.directory.empty() ? nullptr : start.directory.c_str(),
                        &startup, &created)) {
      ADD_FAILURE() << "cannot start " << Utf8(commandLine) << ": error " << GetLastError();
      return;
    }
    CloseHandle(created.hThread);
    process_ = created.hProcess;
  }
  // Takes over a process handle that another way of starting gave.
  explicit Running(HANDLE process) : process_(process) {}
  ~Running() {
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    CloseHandle(process_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool Started() const { return process_ != nullptr; }
  HANDLE Process() const { return process_; }
  // True once the program has ended within limitMs.
  bool WaitEnded(DWORD limitMs) const { return ProcessEnded(process_, limitMs); }
  DWORD ExitStatus() const { return ProcessExitStatus(process_); }

 private:
  HANDLE process_ = nullptr;
};

// key=value lines; values in UTF-8.
using Report = std::map<std::string, std::string>;

inline std::optional<Report> ReadReport(const std::wstring& folder) {
  const std::optional<std::string> read = ReadAll(folder + L"\\report.txt");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  Report report;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const auto equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    begin = end + 1;
  }
  return report;
}

// The stand-in held by the case from its start until the case lets it go,
// so that a case shows what outlives what by the order of events, never by
// how long anything took. Started with Act() ("hold NAME") in
// KIVEX_STANDIN_ACT, the stand-in writes its report, then sets the event
// NAME-running, then waits for NAME-release, which only Release() sets; only
// after that does it write ended.txt and end, with 0. So while the case has
// not released it, it is running (or has not started yet): a program that
// waits for it cannot have ended.
class HeldStandIn {
 public:
  // out: the folder the stand-in reports to (its KIVEX_STANDIN_OUT).
  explicit HeldStandIn(std::wstring out) : out_(std::move(out)) {
    static int counter = 0;
    name_ = L"kivex-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-held-" + std::to_wstring(++counter);
    running_ = NewEvent(name_ + L"-running");
    release_ = NewEvent(name_ + L"-release");
  }
  // A case that stopped early leaves nothing behind: the stand-in is let go
  // and awaited (or, should it not end, ended) before the sandbox is removed.
  // One that set NAME-running after the case stopped waiting for it is
  // still held, so its process is still the one its report names.
  ~HeldStandIn() {
    if (process_ == nullptr && running_ != nullptr && WaitForSingleObject(running_, 0) == WAIT_OBJECT_0) {
      Capture();
    }
    if (release_ != nullptr) SetEvent(release_);
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, HangLimitMs) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, HangLimitMs);
      }
      CloseHandle(process_);
    }
    for (HANDLE event : {running_, release_}) {
      if (event != nullptr) CloseHandle(event);
    }
  }
  HeldStandIn(const HeldStandIn&) = delete;
  HeldStandIn& operator=(const HeldStandIn&) = delete;

  std::wstring Act() const { return L"hold " + name_; }

  // Waits until the stand-in runs, held, or until the program that is to
  // start it (when given) has ended without it running: whichever comes
  // first. True when it runs; from then on the case holds its process (its
  // pid cannot have been reused: it cannot end before Release()) and
  // TheReport() is its whole report, written before it set NAME-running.
  bool AwaitRunning(const Running* starter = nullptr) {
    if (starter != nullptr && !starter->Started()) return false;  // its start has failed already
    const HANDLE events[] = {running_, starter != nullptr ? starter->Process() : nullptr};
    const DWORD count = events[1] != nullptr ? 2 : 1;
    // The first of them that is set: the stand-in, when both are.
    const DWORD woke = WaitForMultipleObjects(count, events, FALSE, HangLimitMs);
    if (woke != WAIT_OBJECT_0) {
      if (woke != WAIT_OBJECT_0 + 1) {
        ADD_FAILURE() << "the held stand-in did not run within the hang limit of " << HangLimitMs
                      << " ms (wait status " << woke << ")";
      }
      return false;
    }
    return Capture();
  }

  const std::optional<Report>& TheReport() const { return report_; }
  // Lets it end: it writes ended.txt and ends with 0.
  void Release() { SetEvent(release_); }
  // Ends it the hard way, with status 7, while it is still held.
  void Kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 7);
    WaitForSingleObject(process_, HangLimitMs);
  }
  // Whether its process has ended, at the moment of asking.
  bool HasEnded() const { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  // True once its process has ended within limitMs.
  bool WaitEnded(DWORD limitMs) const { return ProcessEnded(process_, limitMs); }
  DWORD ExitStatus() const { return ProcessExitStatus(process_); }
  // Whether it wrote ended.txt, as it does only at a normal end.
  bool WroteItsEnd() const { return Exists(out_ + L"\\ended.txt"); }

 private:
  std::wstring out_;
  std::wstring name_;
  HANDLE running_ = nullptr;
  HANDLE release_ = nullptr;
  HANDLE process_ = nullptr;
  std::optional<Report> report_;

  // Reads the report of the stand-in, which has set NAME-running and is held,
  // and opens its process by the pid reported.
  bool Capture() {
    report_ = ReadReport(out_);
    if (!report_ || !report_->count("pid")) {
      ADD_FAILURE() << "the held stand-in runs, but left no report in " << Utf8(out_);
      return false;
    }
    const DWORD pid = std::strtoul(report_->at("pid").c_str(), nullptr, 10);
    process_ = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process_ == nullptr) {
      ADD_FAILURE() << "cannot open the held stand-in's process " << pid << ": error " << GetLastError();
      return false;
    }
    return true;
  }

  // A manual-reset event, not set, of this name, which did not exist before.
  static HANDLE NewEvent(const std::wstring& name) {
    SetLastError(ERROR_SUCCESS);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (event == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
      ADD_FAILURE() << "cannot make the event " << Utf8(name) << ": error " << GetLastError();
    }
    return event;
  }
};

// A path as compared: without a trailing backslash, ASCII letters folded.
inline std::string Folded(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}
inline std::string Folded(const std::wstring& path) { return Folded(Utf8(path)); }

}  // namespace e2e
