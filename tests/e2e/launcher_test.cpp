// Runs the real launcher the way a parent would, beside the stand-in
// uninstaller, and checks what the uninstaller saw and how the launcher ended.
// Every case works in a sandbox folder of its own under %TEMP%.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char ExpectedCommandLine[] = "Dolvarkinetto.exe -appname Kivex";
// Longest a run may take before it counts as hung; generous, as the suite
// also runs inside an emulated machine.
constexpr DWORD HangLimitMs = 60000;

std::string DriverFolder() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of('\\'));
}

void RemoveTree(const std::string& folder) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryA(folder.c_str());
}

enum class Installed { Both, LauncherOnly, UninstallerOnly, SignedLauncherAndUninstaller };

// A fresh folder per case: app\ (where the launcher and the stand-in
// uninstaller are installed), out\ (where the stand-in reports) and
// elsewhere\ (a current directory that is neither).
class Sandbox {
 public:
  explicit Sandbox(Installed installed = Installed::Both) {
    static int counter = 0;
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    root_ = std::string(temp) + "kivex-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    for (const std::string& folder : {root_, App(), Out(), Elsewhere()}) {
      if (!CreateDirectoryA(folder.c_str(), nullptr)) {
        ADD_FAILURE() << "cannot create " << folder;
      }
    }
    if (installed == Installed::SignedLauncherAndUninstaller) {
      // Signed at test time by the signing check, with a throw-away certificate.
      Copy("signed\\KivexUninstall.exe", Launcher());
    } else if (installed != Installed::UninstallerOnly) {
      Copy("KivexUninstall.exe", Launcher());
    }
    if (installed != Installed::LauncherOnly) Copy("Dolvarkinetto.exe", Uninstaller());
  }
  ~Sandbox() { RemoveTree(root_); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string App() const { return root_ + "\\app"; }
  std::string Out() const { return root_ + "\\out"; }
  std::string Elsewhere() const { return root_ + "\\elsewhere"; }
  std::string Launcher() const { return App() + "\\KivexUninstall.exe"; }
  std::string Uninstaller() const { return App() + "\\Dolvarkinetto.exe"; }

 private:
  static void Copy(const char* name, const std::string& to) {
    const std::string from = DriverFolder() + "\\" + name;
    if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) {
      ADD_FAILURE() << "cannot copy " << from << " to " << to;
    }
  }
  std::string root_;
};

// Sets environment variables for the programs this driver starts (they
// inherit its environment) and takes them back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      SetEnvironmentVariableA(name.c_str(), value.c_str());
      names_.push_back(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& name : names_) SetEnvironmentVariableA(name.c_str(), nullptr);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::string> names_;
};

struct Start {
  std::string program;
  std::string arguments;
  std::string directory;           // empty: the driver's own
  std::optional<WORD> show;        // passed with STARTF_USESHOWWINDOW
  HANDLE inheritable = nullptr;    // started with handle inheritance when set
};

// A started program; terminated if a failed check leaves it running.
class Running {
 public:
  explicit Running(const Start& start) : started_(GetTickCount()) {
    std::string commandLine = "\"" + start.program + "\"";
    if (!start.arguments.empty()) commandLine += " " + start.arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (start.show) {
      startup.dwFlags = STARTF_USESHOWWINDOW;
      startup.wShowWindow = *start.show;
    }
    PROCESS_INFORMATION created{};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr,
                        start.inheritable != nullptr, 0, nullptr,
                        start.directory.empty() ? nullptr : start.directory.c_str(), &startup,
                        &created)) {
      ADD_FAILURE() << "cannot start " << commandLine << ": error " << GetLastError();
      return;
    }
    CloseHandle(created.hThread);
    process_ = created.hProcess;
  }
  ~Running() {
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    CloseHandle(process_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool Started() const { return process_ != nullptr; }
  // True once the program has ended within limitMs.
  bool WaitEnded(DWORD limitMs) const {
    return process_ != nullptr && WaitForSingleObject(process_, limitMs) == WAIT_OBJECT_0;
  }
  DWORD ExitStatus() const {
    DWORD status = 0xFFFFFFFF;
    GetExitCodeProcess(process_, &status);
    return status;
  }
  DWORD ElapsedMs() const { return GetTickCount() - started_; }

 private:
  HANDLE process_ = nullptr;
  DWORD started_;
};

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

using Report = std::map<std::string, std::string>;

std::optional<Report> ReadReport(const std::string& folder) {
  std::ifstream file(folder + "\\report.txt");
  if (!file) return std::nullopt;
  Report report;
  for (std::string line; std::getline(file, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

std::optional<Report> AwaitReport(const std::string& folder, DWORD limitMs) {
  for (DWORD waited = 0; waited < limitMs; waited += 50) {
    if (auto report = ReadReport(folder); report && report->count("handle_valid")) {
      return report;
    }
    Sleep(50);
  }
  return std::nullopt;
}

void Kill(const Report& report) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                               std::strtoul(report.at("pid").c_str(), nullptr, 10));
  ASSERT_NE(process, nullptr) << "stand-in pid " << report.at("pid") << " not found";
  TerminateProcess(process, 7);
  WaitForSingleObject(process, HangLimitMs);
  CloseHandle(process);
}

std::string Folded(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

// The launcher run once, to its end, with the stand-in doing `act`.
struct LauncherRun {
  DWORD status;
  DWORD elapsedMs;
  std::optional<Report> report;
  bool uninstallerEnded;
};

LauncherRun RunLauncher(const Sandbox& box, const std::string& act, Start start = {}) {
  ScopedEnvironment environment{{"KIVEX_STANDIN_OUT", box.Out()}, {"KIVEX_STANDIN_ACT", act}};
  start.program = box.Launcher();
  Running launcher(start);
  const bool ended = launcher.WaitEnded(HangLimitMs);
  EXPECT_TRUE(ended) << "the launcher did not end within " << HangLimitMs << " ms";
  return {ended ? launcher.ExitStatus() : 0xFFFFFFFF, launcher.ElapsedMs(),
          ReadReport(box.Out()), Exists(box.Out() + "\\ended.txt")};
}

TEST(Launcher, GivesTheUninstallerItsFixedCommandLineWhateverItsOwnArguments) {
  const std::vector<std::string> ownArguments = {
      "", "/S", "-appname Other \"C:\\Program Files\\Other\\Dolvarkinetto.exe\" --force",
      std::string(2000, 'a')};
  for (const auto& arguments : ownArguments) {
    SCOPED_TRACE("launcher arguments: " + arguments.substr(0, 80));
    Sandbox box;
    const LauncherRun run = RunLauncher(box, "exit 0", {.arguments = arguments});
    ASSERT_TRUE(run.report) << "the uninstaller did not run";
    EXPECT_EQ(run.report->at("cmdline"), ExpectedCommandLine);
    EXPECT_EQ(run.status, 0u);
  }
}

TEST(Launcher, PassesItsCurrentDirectoryAndEnvironmentToTheUninstaller) {
  Sandbox box;
  const std::string token = "t" + std::to_string(GetTickCount()) + "-" + std::to_string(GetCurrentProcessId());
  ScopedEnvironment environment{{"KIVEX_E2E_TOKEN", token}};

  const LauncherRun run = RunLauncher(box, "exit 0", {.directory = box.Elsewhere()});

  ASSERT_TRUE(run.report) << "the uninstaller did not run";
  EXPECT_EQ(Folded(run.report->at("cwd")), Folded(box.Elsewhere()));
  EXPECT_EQ(run.report->at("token"), token);
}

TEST(Launcher, LetsTheUninstallerInheritNoHandle) {
  // An inheritable pipe end; its value goes to the stand-in, which reports
  // whether that handle exists in its own process. Opening other handles
  // first keeps the value clear of the few the stand-in opens itself.
  std::vector<HANDLE> filler;
  for (int i = 0; i < 64; ++i) filler.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
  ScopedEnvironment environment{
      {"KIVEX_STANDIN_HANDLE", std::to_string(reinterpret_cast<ULONG_PTR>(writeEnd))}};

  struct Case {
    const char* name;
    bool throughLauncher;
    const char* expected;
  };
  for (const Case& c : {Case{"started directly, inheriting (probe check)", false, "1"},
                        Case{"started by the launcher, which inherited it", true, "0"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::optional<Report> report;
    if (c.throughLauncher) {
      report = RunLauncher(box, "exit 0", {.inheritable = writeEnd}).report;
    } else {
      ScopedEnvironment out{{"KIVEX_STANDIN_OUT", box.Out()}};
      Running direct({.program = box.Uninstaller(), .inheritable = writeEnd});
      ASSERT_TRUE(direct.WaitEnded(HangLimitMs));
      report = ReadReport(box.Out());
    }
    ASSERT_TRUE(report) << "the uninstaller did not run";
    EXPECT_EQ(report->at("handle_valid"), c.expected);
  }
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
  for (HANDLE h : filler) CloseHandle(h);
}

TEST(Launcher, AsksTheUninstallerToShowNormallyWhateverItsOwnShowState) {
  struct Case {
    const char* name;
    std::optional<WORD> launcherShow;
  };
  for (const Case& c : {Case{"no show state", std::nullopt}, Case{"hidden", SW_HIDE},
                        Case{"minimized", SW_SHOWMINIMIZED},
                        Case{"minimized, not active", SW_SHOWMINNOACTIVE}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const LauncherRun run = RunLauncher(box, "exit 0", {.show = c.launcherShow});
    ASSERT_TRUE(run.report) << "the uninstaller did not run";
    EXPECT_EQ(std::stoul(run.report->at("startup_flags")) & STARTF_USESHOWWINDOW,
              static_cast<unsigned long>(STARTF_USESHOWWINDOW));
    EXPECT_EQ(run.report->at("show_window"), std::to_string(SW_SHOWNORMAL));
  }

  // The stand-in reports the show state it really got: started hidden
  // directly, it says so.
  Sandbox box(Installed::UninstallerOnly);
  ScopedEnvironment out{{"KIVEX_STANDIN_OUT", box.Out()}};
  Running direct({.program = box.Uninstaller(), .show = SW_HIDE});
  ASSERT_TRUE(direct.WaitEnded(HangLimitMs));
  const auto report = ReadReport(box.Out());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("show_window"), std::to_string(SW_HIDE));
}

TEST(Launcher, EndsWithZeroWhateverTheUninstallerEndsWith) {
  struct Case {
    const char* act;
    DWORD uninstallerStatus;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"crash", 0xC0000005}}) {
    SCOPED_TRACE(c.act);
    Sandbox box;
    {
      // The stand-in really ends that way when started on its own.
      ScopedEnvironment environment{{"KIVEX_STANDIN_OUT", box.Out()},
                                    {"KIVEX_STANDIN_ACT", c.act}};
      Running direct({.program = box.Uninstaller()});
      ASSERT_TRUE(direct.WaitEnded(HangLimitMs));
      EXPECT_EQ(direct.ExitStatus(), c.uninstallerStatus);
      DeleteFileA((box.Out() + "\\report.txt").c_str());
    }
    const LauncherRun run = RunLauncher(box, c.act);
    EXPECT_TRUE(run.report) << "the uninstaller did not run";
    EXPECT_EQ(run.status, 0u);
  }
}

TEST(Launcher, LivesUntilTheUninstallerHasEnded) {
  Sandbox box;
  const LauncherRun run = RunLauncher(box, "sleep 2000");
  EXPECT_TRUE(run.uninstallerEnded) << "the launcher ended before the uninstaller";
  EXPECT_GE(run.elapsedMs, 1900u);
  EXPECT_EQ(run.status, 0u);
}

TEST(Launcher, DoesNotWaitForProcessesTheUninstallerStarts) {
  Sandbox box;
  const LauncherRun run = RunLauncher(box, "spawn 30000");
  EXPECT_EQ(run.status, 0u);
  EXPECT_TRUE(run.uninstallerEnded);
  EXPECT_LT(run.elapsedMs, 25000u) << "the launcher waited for the grandchild";
  const auto grandchild = AwaitReport(box.Out() + "\\grandchild", HangLimitMs);
  ASSERT_TRUE(grandchild) << "the uninstaller's own child never ran";
  EXPECT_FALSE(Exists(box.Out() + "\\grandchild\\ended.txt"));
  Kill(*grandchild);
}

TEST(Launcher, WaitsWithoutTimeLimitAndEndsWithZeroWhenTheUninstallerIsKilled) {
  Sandbox box;
  ScopedEnvironment environment{{"KIVEX_STANDIN_OUT", box.Out()},
                                {"KIVEX_STANDIN_ACT", "forever"}};
  Running launcher({.program = box.Launcher()});
  const auto report = AwaitReport(box.Out(), HangLimitMs);
  ASSERT_TRUE(report) << "the uninstaller did not run";
  EXPECT_FALSE(launcher.WaitEnded(5000)) << "the launcher gave up waiting";
  Kill(*report);
  ASSERT_TRUE(launcher.WaitEnded(HangLimitMs)) << "the launcher outlived the uninstaller";
  EXPECT_EQ(launcher.ExitStatus(), 0u);
}

TEST(Launcher, EndsAtOnceWithZeroWhenTheUninstallerCannotBeStarted) {
  struct Case {
    const char* name;
    const char* besideTheLauncher;  // contents of a file named Dolvarkinetto.exe
  };
  for (const Case& c : {Case{"no uninstaller anywhere", nullptr},
                        Case{"a file of that name that is no program", "not a program\r\n"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box(Installed::LauncherOnly);
    if (c.besideTheLauncher != nullptr) {
      std::ofstream(box.Uninstaller(), std::ios::binary) << c.besideTheLauncher;
    }
    const LauncherRun run = RunLauncher(box, "exit 5", {.directory = box.App()});
    EXPECT_EQ(run.status, 0u);
    EXPECT_FALSE(run.report) << "something ran as the uninstaller";
    EXPECT_LT(run.elapsedMs, 10000u);
  }
}

TEST(Launcher, SignedImageStillRunsTheUninstallerAndEndsWithZero) {
  Sandbox box(Installed::SignedLauncherAndUninstaller);
  WIN32_FILE_ATTRIBUTE_DATA signedImage{}, unsignedImage{};
  ASSERT_TRUE(GetFileAttributesExA(box.Launcher().c_str(), GetFileExInfoStandard, &signedImage));
  ASSERT_TRUE(GetFileAttributesExA((DriverFolder() + "\\KivexUninstall.exe").c_str(),
                                   GetFileExInfoStandard, &unsignedImage));
  EXPECT_GT(signedImage.nFileSizeLow, unsignedImage.nFileSizeLow) << "no signature appended";

  const LauncherRun run = RunLauncher(box, "exit 3");
  ASSERT_TRUE(run.report) << "the uninstaller did not run";
  EXPECT_EQ(run.report->at("cmdline"), ExpectedCommandLine);
  EXPECT_EQ(run.status, 0u);
}

}  // namespace
