// Runs the real launcher the way its callers do, beside the stand-in
// uninstaller, and checks what the uninstaller saw and how the launcher ended.
// Every case works in a sandbox folder of its own under %TEMP%.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace e2e;

constexpr char ExpectedCommandLine[] = "Dolvarkinetto.exe -appname Kivex";

// The launcher run once, to its end, with the stand-in doing `act`.
struct LauncherRun {
  bool ended;  // within the hang limit
  DWORD status;
  std::optional<Report> report;
  bool uninstallerEnded;
};

// What every report must show: the stand-in build meant for this setting ran
// (under WoW64 the 64-bit one, started by the 32-bit launcher).
void ExpectTheRightStandIn(const std::optional<Report>& report) {
  if (report) {
    EXPECT_EQ(report->at("bits"), StandInBits()) << "another build of the stand-in ran";
  }
}

LauncherRun RunLauncher(const Sandbox& box, const std::string& act, Start start = {}) {
  ScopedEnvironment environment{{L"KIVEX_STANDIN_OUT", box.Out()}, {L"KIVEX_STANDIN_ACT", Wide(act)}};
  start.program = box.Launcher();
  Running launcher(start);
  const bool ended = launcher.WaitEnded(HangLimitMs);
  EXPECT_TRUE(ended) << "the launcher did not end within " << HangLimitMs << " ms";
  LauncherRun run{ended, ended ? launcher.ExitStatus() : 0xFFFFFFFF, ReadReport(box.Out()),
                  Exists(box.Out() + L"\\ended.txt")};
  ExpectTheRightStandIn(run.report);
  return run;
}

TEST(Launcher, GivesTheUninstallerItsFixedCommandLineWhateverItsOwnArguments) {
  const std::vector<std::wstring> ownArguments = {
      L"", L"/S", L"-appname Other \"C:\\Program Files\\Other\\Dolvarkinetto.exe\" --force",
      std::wstring(2000, L'a')};
  for (const auto& arguments : ownArguments) {
    SCOPED_TRACE("launcher arguments: " + Utf8(arguments.substr(0, 80)));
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
  ScopedEnvironment environment{{L"KIVEX_E2E_TOKEN", Wide(token)}};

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
      {L"KIVEX_STANDIN_HANDLE", std::to_wstring(reinterpret_cast<ULONG_PTR>(writeEnd))}};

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
      ScopedEnvironment out{{L"KIVEX_STANDIN_OUT", box.Out()}};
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
  ScopedEnvironment out{{L"KIVEX_STANDIN_OUT", box.Out()}};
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
      ScopedEnvironment environment{{L"KIVEX_STANDIN_OUT", box.Out()},
                                    {L"KIVEX_STANDIN_ACT", Wide(c.act)}};
      Running direct({.program = box.Uninstaller()});
      ASSERT_TRUE(direct.WaitEnded(HangLimitMs));
      EXPECT_EQ(direct.ExitStatus(), c.uninstallerStatus);
      DeleteFileW((box.Out() + L"\\report.txt").c_str());
    }
    const LauncherRun run = RunLauncher(box, c.act);
    EXPECT_TRUE(run.report) << "the uninstaller did not run";
    EXPECT_EQ(run.status, 0u);
  }
}

// Shown by the order of ends, not by how long anything took: the uninstaller
// is held from its start until the case lets it go. The launcher must still
// be running when it is let go, and once the launcher has ended, the
// uninstaller's process must have ended already, at its normal end.
TEST(Launcher, LivesUntilTheUninstallerHasEnded) {
  Sandbox box;
  HeldStandIn uninstaller(box.Out());
  ScopedEnvironment environment{{L"KIVEX_STANDIN_OUT", box.Out()}, {L"KIVEX_STANDIN_ACT", uninstaller.Act()}};
  Running launcher({.program = box.Launcher()});
  ASSERT_TRUE(uninstaller.AwaitRunning(&launcher)) << "the launcher ended before any uninstaller ran";
  ExpectTheRightStandIn(uninstaller.TheReport());

  EXPECT_FALSE(launcher.WaitEnded(HoldMs)) << "the launcher ended while the uninstaller was still running";
  EXPECT_FALSE(uninstaller.HasEnded()) << "the uninstaller ended before it was let go";
  uninstaller.Release();
  ASSERT_TRUE(launcher.WaitEnded(HangLimitMs)) << "the launcher did not end once the uninstaller was let go";
  EXPECT_TRUE(uninstaller.HasEnded()) << "the launcher ended before the uninstaller";
  EXPECT_TRUE(uninstaller.WroteItsEnd()) << "the uninstaller did not come to its normal end";
  EXPECT_EQ(uninstaller.ExitStatus(), 0u);
  EXPECT_EQ(launcher.ExitStatus(), 0u);
}

// The uninstaller starts a program of its own and ends at once; that program
// is held from its start until the launcher has ended, so a launcher that
// waited for it could not end at all.
TEST(Launcher, DoesNotWaitForProcessesTheUninstallerStarts) {
  Sandbox box;
  HeldStandIn grandchild(box.Out() + L"\\grandchild");
  const LauncherRun run = RunLauncher(box, "spawn " + Utf8(grandchild.Act()));
  ASSERT_TRUE(run.ended) << "the launcher waited for the uninstaller's own child, which was held";
  EXPECT_EQ(run.status, 0u);
  // Its normal end comes only after the child was started.
  ASSERT_TRUE(run.uninstallerEnded)
      << "when the launcher had ended, the uninstaller had not started its own child and ended";

  ASSERT_TRUE(grandchild.AwaitRunning()) << "the uninstaller's own child never ran";
  EXPECT_FALSE(grandchild.HasEnded()) << "the uninstaller's own child ended before it was let go";
  EXPECT_FALSE(grandchild.WroteItsEnd());
  grandchild.Release();
  ASSERT_TRUE(grandchild.WaitEnded(HangLimitMs)) << "the uninstaller's own child did not end once let go";
  EXPECT_TRUE(grandchild.WroteItsEnd());
  EXPECT_EQ(grandchild.ExitStatus(), 0u);
}

// The launcher started with an uninstaller that is held until the case lets
// it go (or kills it); running is false if the uninstaller did not start.
struct LauncherWithHeldUninstaller {
  explicit LauncherWithHeldUninstaller(const Sandbox& box)
      : uninstaller(box.Out()),
        environment{{L"KIVEX_STANDIN_OUT", box.Out()}, {L"KIVEX_STANDIN_ACT", uninstaller.Act()}},
        launcher({.program = box.Launcher()}),
        running(uninstaller.AwaitRunning(&launcher)) {}
  HeldStandIn uninstaller;
  ScopedEnvironment environment;
  Running launcher;
  bool running;
};

TEST(Launcher, WaitsWithoutTimeLimitAndEndsWithZeroWhenTheUninstallerIsKilled) {
  Sandbox box;
  LauncherWithHeldUninstaller run(box);
  ASSERT_TRUE(run.running) << "the uninstaller did not run";
  // However long it is given, a launcher that waits without limit cannot end
  // while the uninstaller is held; one with a limit under this one ends.
  EXPECT_FALSE(run.launcher.WaitEnded(5000)) << "the launcher gave up waiting";
  run.uninstaller.Kill();
  ASSERT_TRUE(run.uninstaller.HasEnded()) << "the uninstaller could not be killed";
  ASSERT_TRUE(run.launcher.WaitEnded(HangLimitMs)) << "the launcher outlived the uninstaller";
  EXPECT_EQ(run.uninstaller.ExitStatus(), 7u);
  EXPECT_EQ(run.launcher.ExitStatus(), 0u);
}

// No uninstaller may be found anywhere in the prefix (label: prefix-state)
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
      WriteAll(box.Uninstaller(), c.besideTheLauncher);
    }
    // At once: it ends by itself, with nothing to wait for. RunLauncher waits
    // for that end as an event (the hang limit only guards against a hang);
    // that nothing is awaited on this path is shown on the image itself, by
    // tests/image/check-paths: after a failed CreateProcessA, ExitProcess(0).
    const LauncherRun run = RunLauncher(box, "exit 5", {.directory = box.App()});
    EXPECT_EQ(run.status, 0u);
    EXPECT_FALSE(run.report) << "something ran as the uninstaller";
  }
}

// The signed copy beside the driver: signed at test time by the signing
// check in the build tree, the release's own image in a kit made from a
// release. A kit of unsigned images has none. (label: signed)
TEST(Launcher, SignedImageStillRunsTheUninstallerAndEndsWithZero) {
  if (!Exists(DriverFolder() + L"\\signed\\KivexUninstall.exe")) {
    GTEST_SKIP() << "no signed image here: this kit's images are unsigned (a kit made from a release, "
                    "make kit RELEASE=..., runs this case)";
  }
  Sandbox box(Installed::SignedLauncherAndUninstaller);
  EXPECT_TRUE(CarriesSignature(box.Launcher())) << "the signed copy carries no signature";

  const LauncherRun run = RunLauncher(box, "exit 3");
  ASSERT_TRUE(run.report) << "the uninstaller did not run";
  EXPECT_EQ(run.report->at("cmdline"), ExpectedCommandLine);
  EXPECT_EQ(run.status, 0u);
}

// The harness names the setting each case runs in; this keeps the names
// honest: win32 is 32-bit Windows, wow64 the 32-bit launcher on 64-bit
// Windows, win64 the x64 twin.
TEST(Setting, IsTheOneTheCaseIsNamedFor) {
  const char* setting = std::getenv("KIVEX_SETTING");
  ASSERT_NE(setting, nullptr) << "run through harness/run, which names the setting";
  struct Expected {
    const char* name;
    std::size_t pointerBytes;
    bool wow64;
  };
  const std::vector<Expected> settings = {{"win32", 4, false}, {"wow64", 4, true}, {"win64", 8, false}};
  const auto expected = std::find_if(settings.begin(), settings.end(),
                                     [&](const Expected& e) { return std::string(e.name) == setting; });
  ASSERT_NE(expected, settings.end()) << "unknown setting " << setting;
  EXPECT_EQ(sizeof(void*), expected->pointerBytes);
  EXPECT_EQ(UnderWow64(), expected->wow64);
  EXPECT_TRUE(Exists(StandInBuild())) << Utf8(StandInBuild());
}

// The product's entry in the platform's list of installed programs, as an
// installer writes it (a 32-bit installer's lands in the 32-bit view), taken
// out again at the end.
class UninstallEntry {
 public:
  UninstallEntry(const std::wstring& name, const std::wstring& uninstallString)
      : key_(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot create HKLM\\" << Utf8(key_);
      return;
    }
    for (const auto& [value, data] : {std::pair{L"DisplayName", std::wstring(L"Kivex")},
                                      std::pair{L"UninstallString", uninstallString}}) {
      RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  ~UninstallEntry() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_.c_str()); }
  UninstallEntry(const UninstallEntry&) = delete;
  UninstallEntry& operator=(const UninstallEntry&) = delete;

  // The entry's UninstallString as the list of installed programs reads it.
  std::wstring UninstallString() const {
    wchar_t value[2048] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key_.c_str(), L"UninstallString", RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot read UninstallString of HKLM\\" << Utf8(key_);
    }
    return value;
  }

 private:
  std::wstring key_;
};

// The platform's own ways of starting the launcher and waiting for it. Each
// must see it live exactly until the uninstaller has ended. The callers are
// the native ones (64-bit on 64-bit Windows), the product is installed in a
// folder whose name has spaces, and the uninstaller is held until the case
// lets it go, so that the order of ends shows it, not how long they took.
enum class Caller { WineUninstaller, UninstallString, StartExe, CmdStartWait, ShellExecuteExWait };

// Starts file with parameters as the shell does (asking for elevation when
// its manifest wants it) and hands over the process handle.
HANDLE ShellStarted(const std::wstring& file, const std::wstring& parameters) {
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  execute.lpVerb = L"open";
  execute.lpFile = file.c_str();
  execute.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  execute.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&execute)) {
    ADD_FAILURE() << "ShellExecuteEx " << Utf8(file) << ": error " << GetLastError();
    return nullptr;
  }
  return execute.hProcess;
}

// A command line as Add/Remove programs splits an UninstallString: the
// program, quoted or up to the first blank, and its arguments.
std::pair<std::wstring, std::wstring> ProgramAndArguments(const std::wstring& commandLine) {
  std::size_t end = 0;
  std::wstring program;
  if (!commandLine.empty() && commandLine[0] == L'"') {
    end = commandLine.find(L'"', 1);
    program = commandLine.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    end = end == std::wstring::npos ? commandLine.size() : end + 1;
  } else {
    end = std::min(commandLine.find(L' '), commandLine.size());
    program = commandLine.substr(0, end);
  }
  const std::size_t rest = commandLine.find_first_not_of(L' ', end);
  return {program, rest == std::wstring::npos ? std::wstring() : commandLine.substr(rest)};
}

void ExpectTheUninstallerAwaitedBy(Caller caller) {
  // Two callers are programs that only Wine has: on Windows the list of
  // installed programs is the Control Panel's (UninstallString stands for it
  // there), and start is cmd's built-in (CmdStartWait).
  const std::wstring wineOnly = caller == Caller::WineUninstaller ? L"uninstaller.exe"
                                : caller == Caller::StartExe      ? L"start.exe"
                                                                  : L"";
  if (!wineOnly.empty() && !Exists(NativeSystemFolder() + L"\\" + wineOnly)) {
    GTEST_SKIP() << "no " << Utf8(wineOnly) << " in " << Utf8(NativeSystemFolder())
                 << ": it is Wine's own program, which Windows does not have";
  }
  Sandbox box(Installed::Both, {.app = L"Program Files (x86)\\Kivex"});
  HeldStandIn uninstaller(box.Out());
  ScopedEnvironment environment{{L"KIVEX_STANDIN_OUT", box.Out()},
                                {L"KIVEX_STANDIN_ACT", uninstaller.Act()}};
  const std::wstring entryName = L"KivexE2E-" + std::to_wstring(GetCurrentProcessId());
  std::optional<UninstallEntry> entry;
  std::optional<Running> running;
  switch (caller) {
    case Caller::WineUninstaller:
      entry.emplace(entryName, Quoted(box.Launcher()));
      running.emplace(Start{.program = NativeSystemFolder() + L"\\uninstaller.exe",
                            .arguments = L"--remove " + entryName});
      break;
    case Caller::UninstallString: {
      entry.emplace(entryName, Quoted(box.Launcher()));
      const auto [program, arguments] = ProgramAndArguments(entry->UninstallString());
      EXPECT_EQ(Folded(program), Folded(box.Launcher()));
      HANDLE process = ShellStarted(program, arguments);
      ASSERT_NE(process, nullptr);
      running.emplace(process);
      break;
    }
    case Caller::StartExe:
      running.emplace(Start{.program = NativeSystemFolder() + L"\\start.exe",
                            .arguments = L"/wait " + Quoted(box.Launcher())});
      break;
    case Caller::CmdStartWait:
      running.emplace(Start{.program = NativeSystemFolder() + L"\\cmd.exe",
                            .arguments = L"/c start \"\" /wait " + Quoted(box.Launcher())});
      break;
    case Caller::ShellExecuteExWait: {
      HANDLE process = ShellStarted(box.Launcher(), L"");
      ASSERT_NE(process, nullptr);
      running.emplace(process);
      break;
    }
  }
  // However late the caller's handle came (the shell's callers give it only
  // once the launcher has started, perhaps once the uninstaller has too),
  // nothing is measured from it: the uninstaller is held, so a caller that
  // waits cannot return before the case lets it go, whatever the machine's
  // speed.
  ASSERT_TRUE(uninstaller.AwaitRunning(&*running)) << "the caller returned before any uninstaller ran";
  ASSERT_TRUE(uninstaller.TheReport());
  EXPECT_EQ(uninstaller.TheReport()->at("cmdline"), ExpectedCommandLine);
  ExpectTheRightStandIn(uninstaller.TheReport());

  EXPECT_FALSE(running->WaitEnded(HoldMs)) << "the caller returned while the uninstaller was still running";
  EXPECT_FALSE(uninstaller.HasEnded()) << "the uninstaller ended before it was let go";
  uninstaller.Release();
  ASSERT_TRUE(running->WaitEnded(HangLimitMs)) << "the caller did not return once the uninstaller was let go";
  EXPECT_TRUE(uninstaller.HasEnded()) << "the caller returned before the uninstaller had ended";
  EXPECT_TRUE(uninstaller.WroteItsEnd()) << "the uninstaller did not come to its normal end";
  EXPECT_EQ(uninstaller.ExitStatus(), 0u);
}

// Add/Remove programs runs the entry's UninstallString and waits for it:
// Wine's, where there is one. It writes an uninstall entry (label: prefix-state)
TEST(Caller, AddRemoveProgramsReturnsOnlyAfterTheUninstallerHasEnded) {
  ExpectTheUninstallerAwaitedBy(Caller::WineUninstaller);
}

// The same everywhere: the entry's UninstallString, read back from the
// registry, split into program and arguments and started by the shell, as
// Windows' Add/Remove programs does, and awaited. (label: prefix-state)
TEST(Caller, UninstallStringStartedAsAddRemoveProgramsDoesReturnsOnlyAfterTheUninstallerHasEnded) {
  ExpectTheUninstallerAwaitedBy(Caller::UninstallString);
}

TEST(Caller, StartWaitReturnsOnlyAfterTheUninstallerHasEnded) {
  ExpectTheUninstallerAwaitedBy(Caller::StartExe);
}

TEST(Caller, CmdStartWaitReturnsOnlyAfterTheUninstallerHasEnded) {
  ExpectTheUninstallerAwaitedBy(Caller::CmdStartWait);
}

// What Explorer does, with the wait that a program using it would add.
TEST(Caller, ShellExecuteExProcessEndsOnlyAfterTheUninstallerHasEnded) {
  ExpectTheUninstallerAwaitedBy(Caller::ShellExecuteExWait);
}

// The launcher builds no path of its own: from whatever folder it is
// installed in and whatever the current directory, the platform finds the
// uninstaller beside it.
TEST(Launcher, RunsTheUninstallerFromTheFoldersCustomersHave) {
  struct Case {
    const char* name;
    Folders folders;
  };
  const std::vector<Case> cases = {
      {"spaces and parentheses",
       {.app = L"Program Files (x86)\\Kivex Suite", .elsewhere = L"My Documents\\Old work"}},
      {"Cyrillic", {.app = L"Программы\\Кивекс", .elsewhere = L"Документы"}},
      {"CJK", {.app = L"プログラム\\木维克斯", .elsewhere = L"文档 资料"}},
      {"launcher path of MAX_PATH - 1 characters",
       {.app = L"Program Files (x86)", .launcherPathLength = MAX_PATH - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box(Installed::Both, c.folders);
    if (c.folders.launcherPathLength != 0) {
      ASSERT_EQ(box.Launcher().size(), c.folders.launcherPathLength);
    }
    const LauncherRun run = RunLauncher(box, "exit 0", {.directory = box.Elsewhere()});
    ASSERT_TRUE(run.report) << "the uninstaller did not run";
    EXPECT_EQ(run.report->at("cmdline"), ExpectedCommandLine);
    EXPECT_EQ(Folded(run.report->at("image")), Folded(box.Uninstaller()));
    EXPECT_EQ(Folded(run.report->at("cwd")), Folded(box.Elsewhere()));
    EXPECT_EQ(run.status, 0u);
  }
}

// The platform searches the launcher's own folder before the current
// directory, so a program of the uninstaller's name planted there does not
// run in its place; it runs only where there is none beside the launcher.
TEST(Launcher, RunsTheUninstallerBesideItNotOneInTheCurrentDirectory) {
  struct Case {
    const char* name;
    Installed installed;
    bool expectBeside;
  };
  for (const Case& c : {Case{"one beside the launcher, one in the current directory", Installed::Both, true},
                        Case{"only the one in the current directory", Installed::LauncherOnly, false}}) {
    SCOPED_TRACE(c.name);
    Sandbox box(c.installed);
    const std::wstring decoy = box.Elsewhere() + L"\\Dolvarkinetto.exe";
    Install(StandInBuild(), decoy);
    const LauncherRun run = RunLauncher(box, "exit 0", {.directory = box.Elsewhere()});
    ASSERT_TRUE(run.report) << "no uninstaller ran";
    EXPECT_EQ(Folded(run.report->at("image")), Folded(c.expectBeside ? box.Uninstaller() : decoy));
  }
}

// A file placed for the length of one case, and removed again.
class PlacedFile {
 public:
  PlacedFile(const std::wstring& from, std::wstring to) : path_(std::move(to)) { Install(from, path_); }
  ~PlacedFile() { DeleteFileW(path_.c_str()); }
  PlacedFile(const PlacedFile&) = delete;
  PlacedFile& operator=(const PlacedFile&) = delete;

 private:
  std::wstring path_;
};

// The system folder is on the platform's search path, but a 32-bit program on
// 64-bit Windows sees its own (SysWOW64) there: an uninstaller installed only
// in the 64-bit System32 is not found, and the launcher ends with 0. It puts
// uninstallers in the prefix's system folders (label: prefix-state)
TEST(Launcher, FindsAnUninstallerInTheSystemFolderOnlyInTheViewOfItsOwnBitness) {
  struct Case {
    std::wstring folder;
    bool found;
  };
  std::vector<Case> cases = {{OwnSystemFolder(), true}};
  if (UnderWow64()) cases.push_back({NativeSystemFolder(), false});
  for (const Case& c : cases) {
    SCOPED_TRACE("uninstaller only in " + Utf8(c.folder));
    Sandbox box(Installed::LauncherOnly);
    PlacedFile uninstaller(StandInBuild(), c.folder + L"\\Dolvarkinetto.exe");
    const LauncherRun run = RunLauncher(box, "exit 0", {.directory = box.Elsewhere()});
    EXPECT_EQ(run.report.has_value(), c.found);
    EXPECT_EQ(run.status, 0u);
  }
}

// Windows keeps a running program's file open: while the uninstaller runs,
// the launcher it was started by cannot be deleted; once both have ended it
// can.
TEST(Launcher, KeepsItsOwnFileInUseUntilTheUninstallerHasEnded) {
  Sandbox box;
  LauncherWithHeldUninstaller run(box);
  ASSERT_TRUE(run.running) << "the uninstaller did not run";
  EXPECT_FALSE(DeleteFileW(box.Launcher().c_str())) << "deleted while in use";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  run.uninstaller.Kill();
  ASSERT_TRUE(run.launcher.WaitEnded(HangLimitMs));
  EXPECT_TRUE(DeleteFileW(box.Launcher().c_str())) << "error " << GetLastError();
}

}  // namespace
