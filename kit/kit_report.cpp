// The qualification kit's runner: run-tests.cmd checks for elevation and
// picks the settings, then hands over to this program, which does the rest.
//
//   kit-report NATIVE SETTINGS [FILTER]
//
// NATIVE is the machine's architecture as cmd saw it, SETTINGS the settings
// to run ("win32", or "wow64 win64"), FILTER a gtest filter (empty: every
// case). The kit is the folder this program is in (MANIFEST.txt: "SHA256
// path" of every file in it). In order:
//
//   - the mark of the web (a Zone.Identifier stream, which Explorer puts on
//     every file it unpacks from a downloaded zip) is cleared from the kit's
//     files, or it refuses in one line saying how to unblock the zip;
//   - it makes REPORT (report\ in the kit, emptied first) and a work folder
//     of its own under %TEMP%, which the test programs get as their %TEMP%
//     and current directory, and which it removes at the end;
//   - for each setting, each test program runs its cases (a filter that
//     names none of any program's, and a program that has none, fail), each
//     run in a job object with a time limit (KIVEX_KIT_TIME_LIMIT
//     seconds, default 600): a run that reaches it is ended with everything
//     it started, the case it was in is named and counted as failed, and the
//     program runs again without it; so does a run that ended in a case
//     without a report (a crash);
//   - REPORT\summary.txt (for people) and REPORT\summary.json (for tools)
//     hold the Windows name, version and build, the architecture, the
//     settings, the images' SHA-256 as read here (and whether the manifest
//     agrees), every case's verdict, and the totals.
//
// Every path is a wide string, so that the kit and %TEMP% may be in folders
// whose names the ANSI code page cannot hold (a Cyrillic user name on an
// English Windows). gtest takes its report's path as a narrow string, so
// where the report folder's name does not survive the ANSI code page, gtest
// writes into a folder under the Windows folder's Temp that does, and the
// report is moved into REPORT.
//
// Status: 0 when every case that ran passed (or skipped) and nothing else
// failed; 1 when something failed; 2 when it refused to run at all.
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remove_tree.h"
#include "kit_report.h"

namespace {

constexpr DWORD DefaultTimeLimitSeconds = 600;
constexpr int MostRunsOfOneProgram = 4;  // the first, and one more for each case that ended it
constexpr DWORD StatusTimedOut = 258;      // WAIT_TIMEOUT, as the status of a program that was ended
constexpr LONGLONG LogTailBytes = 1 << 20;  // what is read of a listing of cases

// -- owners -----------------------------------------------------------------------

// Sole owner of a kernel handle; INVALID_HANDLE_VALUE is kept as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

class CryptoProvider {
 public:
  CryptoProvider() {
    if (!CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) provider_ = 0;
  }
  ~CryptoProvider() {
    if (provider_ != 0) CryptReleaseContext(provider_, 0);
  }
  CryptoProvider(const CryptoProvider&) = delete;
  CryptoProvider& operator=(const CryptoProvider&) = delete;
  HCRYPTPROV Get() const { return provider_; }

 private:
  HCRYPTPROV provider_ = 0;
};

class CryptoHash {
 public:
  explicit CryptoHash(const CryptoProvider& provider) {
    if (provider.Get() == 0 || !CryptCreateHash(provider.Get(), CALG_SHA_256, 0, 0, &hash_)) hash_ = 0;
  }
  ~CryptoHash() {
    if (hash_ != 0) CryptDestroyHash(hash_);
  }
  CryptoHash(const CryptoHash&) = delete;
  CryptoHash& operator=(const CryptoHash&) = delete;
  HCRYPTHASH Get() const { return hash_; }

 private:
  HCRYPTHASH hash_ = 0;
};

// This process's arguments, as the wide command line gives them.
class Arguments {
 public:
  Arguments() : argv_(CommandLineToArgvW(GetCommandLineW(), &argc_)) {}
  ~Arguments() {
    if (argv_ != nullptr) LocalFree(argv_);
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  std::vector<std::wstring> Get() const {
    std::vector<std::wstring> arguments;
    for (int i = 1; argv_ != nullptr && i < argc_; ++i) arguments.push_back(argv_[i]);
    return arguments;
  }

 private:
  int argc_ = 0;
  LPWSTR* argv_ = nullptr;
};

// -- text and files ------------------------------------------------------------------

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(length > 0 ? length : 0, '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], length, nullptr, nullptr);
  }
  return utf8;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(length > 0 ? length : 0, L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
  return wide;
}

std::string Number(unsigned long long value) { return std::to_string(value); }

std::wstring EnvironmentVariable(const wchar_t* name) {
  const DWORD length = GetEnvironmentVariableW(name, nullptr, 0);
  if (length == 0) return std::wstring();
  std::wstring value(length, L'\0');
  value.resize(GetEnvironmentVariableW(name, &value[0], length));
  return value;
}

// The names of this process's environment variables that begin with PREFIX,
// in any case.
std::vector<std::wstring> VariablesStartingWith(const std::wstring& prefix) {
  std::vector<std::wstring> names;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return names;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos && equals >= prefix.size() &&
        CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                             static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL) {
      names.push_back(text.substr(0, equals));
    }
  }
  FreeEnvironmentStringsW(block);
  return names;
}

std::optional<std::string> ReadAll(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  return bytes;
}

// The last `most` bytes of the file: a program's output may be gigabytes.
std::optional<std::string> ReadTail(const std::wstring& path, LONGLONG most) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.Get(), &size)) return std::nullopt;
  LARGE_INTEGER start{};
  start.QuadPart = size.QuadPart > most ? size.QuadPart - most : 0;
  if (!SetFilePointerEx(file.Get(), start, nullptr, FILE_BEGIN)) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  return bytes;
}

// The case a program's output (the file at PATH) stopped in, read as it
// comes: however long the output, only a line at a time is held.
std::optional<std::string> CaseRunningIn(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  kit::CaseTracker tracker;
  std::string chunk(65536, '\0');
  DWORD got = 0;
  while (file && ReadFile(file.Get(), &chunk[0], static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0) {
    tracker.Feed(chunk.substr(0, got));
  }
  return tracker.RunningAtEnd();
}

bool WriteAll(const std::wstring& path, const std::string& bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file && WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A fresh folder NAME-XXXXXXXX in PARENT; empty when none could be made (the
// error is in `error`).
std::wstring NewFolder(const std::wstring& parent, const std::wstring& name, DWORD& error) {
  static DWORD counter = 0;
  error = ERROR_SUCCESS;
  for (int tries = 0; tries < 100; ++tries) {
    wchar_t suffix[16];
    const DWORD value = GetTickCount() * 2654435761u ^ (GetCurrentProcessId() << 16) ^ ++counter;
    swprintf(suffix, 16, L"%08lx", static_cast<unsigned long>(value));
    const std::wstring folder = parent + (parent.empty() || parent.back() == L'\\' ? L"" : L"\\") + name + suffix;
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) break;
  }
  return std::wstring();
}

// A folder removed with all it holds when its owner goes.
class OwnedFolder {
 public:
  OwnedFolder() = default;
  explicit OwnedFolder(std::wstring path) : path_(std::move(path)) {}
  ~OwnedFolder() {
    if (!path_.empty()) RemoveTree(path_);
  }
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  OwnedFolder& operator=(OwnedFolder&& other) noexcept {
    if (this != &other) {
      if (!path_.empty()) RemoveTree(path_);
      path_ = std::exchange(other.path_, std::wstring());
    }
    return *this;
  }
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

// True when TEXT comes back unchanged through the ANSI code page, as a
// narrow main() and fopen() would take it.
bool SurvivesAnsi(const std::wstring& text) {
  if (text.empty() || GetACP() == CP_UTF8) return true;
  BOOL lost = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, &lost);
  if (length <= 0 || lost) return false;
  std::string narrow(length, '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), &narrow[0], length,
                      nullptr, &lost);
  const int back = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.data(), length, nullptr, 0);
  if (lost || back <= 0) return false;
  std::wstring wide(back, L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.data(), length, &wide[0], back);
  return wide == text;
}

// The file's SHA-256 in lower-case hex; empty when it cannot be read.
std::string Sha256(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  CryptoProvider provider;
  CryptoHash hash(provider);
  if (!file || hash.Get() == 0) return std::string();
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
    if (!CryptHashData(hash.Get(), reinterpret_cast<const BYTE*>(chunk), got, 0)) return std::string();
  }
  BYTE value[32];
  DWORD size = sizeof value;
  if (!CryptGetHashParam(hash.Get(), HP_HASHVAL, value, &size, 0) || size != sizeof value) return std::string();
  std::string hex;
  const char digits[] = "0123456789abcdef";
  for (BYTE byte : value) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// Prints UTF-8 TEXT: as wide characters to a console, else as it is.
void Print(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(out, &mode)) {
    const std::wstring wide = Wide(text);
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

std::string Quoted(const std::wstring& path) { return "\"" + Utf8(path) + "\""; }

// -- the mark of the web ----------------------------------------------------------

enum class Mark { None, Cleared, Stuck };

// Clears FILE's Zone.Identifier stream, if it has one. A file system without
// streams (FAT, some shares) answers that the name is invalid or missing: no mark.
Mark ClearMark(const std::wstring& file, DWORD& error) {
  const std::wstring stream = file + L":Zone.Identifier";
  {
    Handle opened(CreateFileW(stream.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
    if (!opened) {
      error = GetLastError();
      const bool none = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                        error == ERROR_INVALID_NAME || error == ERROR_INVALID_PARAMETER ||
                        error == ERROR_NOT_SUPPORTED;
      return none ? Mark::None : Mark::Stuck;
    }
  }
  if (DeleteFileW(stream.c_str())) return Mark::Cleared;
  error = GetLastError();
  return Mark::Stuck;
}

// -- running a program ----------------------------------------------------------------

struct RunOutcome {
  bool started = false;
  DWORD error = 0;       // why it could not start
  DWORD status = 0;
  bool timedOut = false;
  bool inJob = false;    // false: only the program itself could be ended
};

// Waits until the job's processes have all ended (at most limitMs).
void AwaitEmptyJob(HANDLE job, DWORD limitMs) {
  for (DWORD waited = 0; waited < limitMs; waited += 100) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr) ||
        accounting.ActiveProcesses == 0) {
      return;
    }
    Sleep(100);
  }
}

// Runs PROGRAM ARGUMENTS in DIRECTORY, its output (both streams) into
// OUTPUT, no input, in a job object of its own: once it has ended, or once
// limitMs have passed, whatever is left of it and of what it started is
// ended.
RunOutcome RunProgram(const std::wstring& program, const std::wstring& arguments, const std::wstring& directory,
               const std::wstring& output, DWORD limitMs) {
  RunOutcome outcome;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle out(CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) {
    outcome.error = GetLastError();
    return outcome;
  }
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                        nullptr));
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.Get();
  startup.hStdOutput = out.Get();
  startup.hStdError = out.Get();
  std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  PROCESS_INFORMATION created{};
  // Out of any job this runner is in (a console's, a service's), where that
  // job allows it, so that the program's own job can hold it; Windows 7 has
  // no nested jobs.
  BOOL ok = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB, nullptr, directory.c_str(), &startup,
                           &created);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
    ok = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        directory.c_str(), &startup, &created);
  }
  if (!ok) {
    outcome.error = GetLastError();
    return outcome;
  }
  outcome.started = true;
  Handle process(created.hProcess), thread(created.hThread);
  outcome.inJob = job && AssignProcessToJobObject(job.Get(), process.Get());
  ResumeThread(thread.Get());
  if (WaitForSingleObject(process.Get(), limitMs) == WAIT_TIMEOUT) {
    outcome.timedOut = true;
    if (outcome.inJob) {
      TerminateJobObject(job.Get(), StatusTimedOut);
    } else {
      TerminateProcess(process.Get(), StatusTimedOut);
    }
    WaitForSingleObject(process.Get(), 30000);
  }
  GetExitCodeProcess(process.Get(), &outcome.status);
  // What it left running ends with it, before the next program starts.
  if (outcome.inJob) {
    TerminateJobObject(job.Get(), StatusTimedOut);
    AwaitEmptyJob(job.Get(), 30000);
  }
  return outcome;
}

// -- the run -----------------------------------------------------------------------

struct CaseVerdict {
  std::string setting, program, name;
  kit::Verdict verdict;
  std::string detail;
  bool timedOut = false;
};

struct ProgramRecord {
  std::string setting, program;
  bool namedByFilter = true;  // false: the filter names none of its cases, so none ran
  DWORD status = 0;
  int passed = 0, failed = 0, skipped = 0;
  std::string xml;            // its report's file name in REPORT, when it left one
  std::vector<std::string> logs;
  std::vector<std::string> problems;
};

struct KitRun {
  std::wstring kit, report, work, gtestFolder;  // gtestFolder: where gtest writes its reports
  std::string filter;
  DWORD limitSeconds = DefaultTimeLimitSeconds;
  std::vector<ProgramRecord> programs;
  std::vector<CaseVerdict> cases;
  std::vector<std::string> problems;  // each a failure of the run

  void Program(const std::string& setting, const std::string& program);
  std::optional<int> ListedCases(const std::wstring& exe, const std::wstring& filterArgument,
                                 const std::string& logName, std::vector<std::string>& logs);
};

std::wstring GtestFilterArgument(const std::string& filter) {
  return filter.empty() ? std::wstring() : L" \"--gtest_filter=" + Wide(filter) + L"\"";
}

// The number of cases PROGRAM lists with these gtest arguments; nothing
// when it could not list them (it did not start, hung, or failed).
std::optional<int> KitRun::ListedCases(const std::wstring& exe, const std::wstring& filterArgument,
                                       const std::string& logName, std::vector<std::string>& logs) {
  const std::wstring log = report + L"\\" + Wide(logName);
  const RunOutcome listed = RunProgram(exe, L"--gtest_list_tests" + filterArgument, work, log, limitSeconds * 1000);
  logs.push_back(logName);
  if (!listed.started || listed.timedOut || listed.status != 0) return std::nullopt;
  const std::optional<std::string> text = ReadTail(log, LogTailBytes);
  if (!text) return std::nullopt;
  return kit::CountListedCases(*text);
}

// Lists PROGRAM's cases, then runs them in SETTING, again without a case
// that ended a run (a hang or a crash), until a run ends with its report.
void KitRun::Program(const std::string& setting, const std::string& program) {
  ProgramRecord record{setting, program};
  const std::string name = setting + "-" + program;
  const std::wstring exe = kit + L"\\" + (setting == "win64" ? L"win64" : L"win32") + L"\\" + Wide(program) + L".exe";
  const DWORD limitMs = limitSeconds * 1000;
  const std::string limitText = "did not end within " + Number(limitSeconds) + " s (KIVEX_KIT_TIME_LIMIT)";
  SetEnvironmentVariableW(L"KIVEX_SETTING", Wide(setting).c_str());
  Print("run-tests: " + setting + ": " + program + "\n");

  const std::wstring finalXml = report + L"\\" + Wide(name) + L".xml";
  const std::wstring gtestXml = gtestFolder + L"\\" + Wide(name) + L".xml";
  std::vector<CaseVerdict> ended;  // the cases runs ended in
  std::optional<std::vector<kit::CaseResult>> results;
  for (int attempt = 1; attempt <= MostRunsOfOneProgram && !results; ++attempt) {
    const std::string logName = name + (attempt == 1 ? "" : "." + Number(attempt)) + ".log";
    record.logs.push_back(logName);
    std::vector<std::string> excluded;
    for (const CaseVerdict& verdict : ended) excluded.push_back(verdict.name);
    DeleteFileW(gtestXml.c_str());
    DeleteFileW(finalXml.c_str());
    const RunOutcome outcome =
        RunProgram(exe, L"\"--gtest_output=xml:" + gtestXml + L"\"" + GtestFilterArgument(kit::FilterWithout(filter, excluded)),
            work, report + L"\\" + Wide(logName), limitMs);
    if (gtestXml != finalXml && Exists(gtestXml)) {
      MoveFileExW(gtestXml.c_str(), finalXml.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
    }
    if (!outcome.started) {
      record.problems.push_back("cannot start " + Utf8(exe) + " (error " + Number(outcome.error) + ")");
      break;
    }
    record.status = outcome.status;
    if (!outcome.inJob) {
      record.problems.push_back("it could not be put in a job object, so what it started could not be ended with it");
    }
    const std::optional<std::string> xml = ReadAll(finalXml);
    if (xml && !outcome.timedOut) results = kit::ParseGtestXml(*xml);
    if (results) break;
    const std::optional<std::string> in = CaseRunningIn(report + L"\\" + Wide(logName));
    const std::string how = outcome.timedOut ? limitText + "; it and everything it started were ended"
                                             : "its program ended with status " + Number(outcome.status) +
                                                   " in it, leaving no report";
    if (!in) {
      record.problems.push_back((outcome.timedOut ? limitText + ", outside any case"
                                                  : "ended with status " + Number(outcome.status) +
                                                        " outside any case and left no report") +
                                "; see " + logName);
      break;
    }
    if (std::find(excluded.begin(), excluded.end(), *in) != excluded.end()) {
      // Its output names a case this run left out: a case that printed
      // gtest's mark of another, and then ended the run.
      record.problems.push_back((outcome.timedOut ? limitText : "ended with status " + Number(outcome.status)) +
                                " in a case it seems to be, " + *in + ", which this run left out; see " + logName);
      break;
    }
    ended.push_back({setting, program, *in, kit::Verdict::Failed, how + "; see " + logName, outcome.timedOut});
    if (attempt == MostRunsOfOneProgram) {
      record.problems.push_back("ended early in each of its " + Number(attempt) +
                                " runs: its remaining cases did not run");
    }
  }
  if (results) record.xml = name + ".xml";

  // Each case has the verdict of its report, or of the run it ended.
  for (const kit::CaseResult& result : results.value_or(std::vector<kit::CaseResult>())) {
    cases.push_back({setting, program, result.name, result.verdict, result.detail});
  }
  for (const CaseVerdict& verdict : ended) cases.push_back(verdict);
  for (const CaseVerdict& verdict : cases) {
    if (verdict.setting != setting || verdict.program != program) continue;
    (verdict.verdict == kit::Verdict::Passed   ? record.passed
     : verdict.verdict == kit::Verdict::Failed ? record.failed
                                               : record.skipped) += 1;
  }
  if (results && record.status != 0 && record.failed == 0) {
    record.problems.push_back("ended with status " + Number(record.status) +
                              ", though its report shows no failure; see " + record.logs.back());
  }
  if (results && results->empty() && ended.empty()) {
    // gtest ran nothing: the filter names none of its cases, or it has none,
    // which its list of cases tells.
    // Its lists of cases, with the filter and without, tell which.
    std::optional<int> named = 0, all;
    if (!filter.empty()) {
      named = ListedCases(exe, GtestFilterArgument(filter), name + ".list-filtered.log", record.logs);
      if (named == 0) all = ListedCases(exe, L"", name + ".list.log", record.logs);
    }
    if (!named || (named == 0 && !filter.empty() && !all)) {
      record.problems.push_back("ran no case, and its list of cases could not be had; see " + record.logs.back());
    } else if (*named > 0) {
      record.problems.push_back("ran no case, though the filter names " + Number(*named) + " of its cases; see " +
                                record.logs.back());
    } else if (all && *all > 0) {
      record.namedByFilter = false;
      programs.push_back(record);
      return;
    } else {
      record.problems.push_back("has no case: a run of it proves nothing; see " + record.logs.back());
    }
  } else if (results && record.passed + record.failed == 0) {
    record.problems.push_back("ran no case; see " + record.logs.back());
  }
  if (!record.problems.empty() && record.failed == 0) record.failed = 1;
  programs.push_back(record);
}

// -- the Windows it runs on ---------------------------------------------------------

struct WindowsVersion {
  kit::WindowsFacts facts;
  std::optional<DWORD> revision;
  std::string name, line;
};

std::string RegistryText(const wchar_t* name) {
  wchar_t data[512] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  return RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_SZ,
                      nullptr, data, &size) == ERROR_SUCCESS
             ? Utf8(data)
             : std::string();
}

WindowsVersion ReadWindowsVersion() {
  WindowsVersion version;
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion gives the true version, whatever compatibility mode says.
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (rtlGetVersion != nullptr && rtlGetVersion(&info) == 0) {
    version.facts.major = info.dwMajorVersion;
    version.facts.minor = info.dwMinorVersion;
    version.facts.build = info.dwBuildNumber;
    version.facts.productType = info.wProductType;
  }
  version.facts.productName = RegistryText(L"ProductName");
  version.facts.installationType = RegistryText(L"InstallationType");
  const std::string display = RegistryText(L"DisplayVersion");
  version.facts.release = display.empty() ? RegistryText(L"CSDVersion") : display;
  DWORD revision = 0, size = sizeof revision;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR", RRF_RT_REG_DWORD,
                   nullptr, &revision, &size) == ERROR_SUCCESS) {
    version.revision = revision;
  }
  version.name = kit::WindowsName(version.facts);
  version.line = version.name + (version.facts.release.empty() ? "" : " " + version.facts.release) + ", version " +
                 Number(version.facts.major) + "." + Number(version.facts.minor) + ", build " +
                 Number(version.facts.build) + (version.revision ? "." + Number(*version.revision) : "");
  return version;
}

// -- the kit ------------------------------------------------------------------------

struct ManifestEntry {
  std::string sha256, path;  // path with '/', as in the zip
};

std::vector<ManifestEntry> ReadManifest(const std::wstring& kit) {
  std::vector<ManifestEntry> entries;
  for (const std::string& line : kit::Lines(ReadAll(kit + L"\\MANIFEST.txt").value_or(""))) {
    if (line.empty() || line[0] == '#' || line.size() < 67) continue;
    entries.push_back({line.substr(0, 64), line.substr(66)});
  }
  return entries;
}

std::wstring InKit(const std::wstring& kit, const std::string& path) {
  std::wstring windowsPath = Wide(path);
  for (wchar_t& c : windowsPath) c = c == L'/' ? L'\\' : c;
  return kit + L"\\" + windowsPath;
}

int Refuse(const std::string& line) {
  Print("run-tests: " + line + "\n");
  return 2;
}

const char* VerdictName(kit::Verdict verdict) {
  return verdict == kit::Verdict::Passed ? "passed" : verdict == kit::Verdict::Failed ? "failed" : "skipped";
}

int Main() {
  const std::vector<std::wstring> arguments = Arguments().Get();
  if (arguments.size() < 2 || arguments.size() > 3) {
    return Refuse("usage: kit-report NATIVE SETTINGS [FILTER] (run-tests.cmd runs it)");
  }
  const std::string native = Utf8(arguments[0]);
  std::vector<std::string> settings;
  for (const std::string& setting : kit::Lines([&] {
         std::string text = Utf8(arguments[1]);
         for (char& c : text) c = c == ' ' ? '\n' : c;
         return text;
       }())) {
    if (setting.empty()) continue;
    if (setting != "win32" && setting != "wow64" && setting != "win64") return Refuse("unknown setting " + setting);
    settings.push_back(setting);
  }
  if (settings.empty()) return Refuse("no setting to run");

  KitRun run;
  run.filter = arguments.size() == 3 ? Utf8(arguments[2]) : std::string();
  if (run.filter.find('"') != std::string::npos) {
    return Refuse("the filter holds a '\"' (a '\\' at its end reads as one), which no case's name does: " +
                  run.filter);
  }
  const std::wstring limit = EnvironmentVariable(L"KIVEX_KIT_TIME_LIMIT");
  if (!limit.empty()) {
    unsigned long seconds = 0;
    for (const wchar_t c : limit) {
      seconds = c >= L'0' && c <= L'9' && seconds <= 86400 ? seconds * 10 + (c - L'0') : 86401;
    }
    if (seconds == 0 || seconds > 86400) {
      return Refuse("KIVEX_KIT_TIME_LIMIT is '" + Utf8(limit) + "'; it takes a number of seconds, 1 to 86400");
    }
    run.limitSeconds = seconds;
  }
  // gtest reads its flags from GTEST_* variables too: a filter, shards,
  // colours or a flag file set in this console would change what runs and
  // what its output says.
  std::vector<std::wstring> gtestVariables = VariablesStartingWith(L"GTEST_");
  // And those it reads for test runners: a default filter, fail-fast, a
  // report path and a file it deletes.
  for (const wchar_t* name : {L"TESTBRIDGE_TEST_ONLY", L"TESTBRIDGE_TEST_RUNNER_FAIL_FAST", L"XML_OUTPUT_FILE",
                              L"TEST_PREMATURE_EXIT_FILE"}) {
    if (GetEnvironmentVariableW(name, nullptr, 0) > 0) gtestVariables.push_back(name);
  }
  for (const std::wstring& variable : gtestVariables) SetEnvironmentVariableW(variable.c_str(), nullptr);

  // The kit is the folder this program is in.
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size())));
  run.kit = self.substr(0, self.find_last_of(L'\\'));
  const std::vector<ManifestEntry> manifest = ReadManifest(run.kit);

  // A zip that Explorer unpacked marks every file with the zone it came
  // from; copies of the images keep it, and the shell may then ask before it
  // starts them, or refuse. Cleared here before anything runs.
  std::vector<std::string> cleared;
  std::vector<std::string> kitFiles = {"MANIFEST.txt"};
  for (const ManifestEntry& entry : manifest) kitFiles.push_back(entry.path);
  for (const std::string& file : kitFiles) {
    DWORD error = 0;
    const Mark mark = ClearMark(InKit(run.kit, file), error);
    if (mark == Mark::Cleared) cleared.push_back(file);
    if (mark == Mark::Stuck) {
      return Refuse(file + " carries the mark of the web (the zip was downloaded) and it cannot be cleared (error " +
                    Number(error) + "): unblock the zip before unpacking it (right-click it, Properties, tick "
                    "Unblock, OK), or in PowerShell in this folder run: Get-ChildItem -Recurse | Unblock-File");
    }
  }

  run.report = run.kit + L"\\report";
  RemoveTree(run.report);
  const DWORD left = GetFileAttributesW(run.report.c_str());
  if (left != INVALID_FILE_ATTRIBUTES && (left & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Refuse("the report folder " + Quoted(run.report) + " is a link to another folder, and it could not be "
                  "removed: remove it, so that the report is not written elsewhere");
  }
  CreateDirectoryW(run.report.c_str(), nullptr);
  if (!IsFolder(run.report)) {
    return Refuse("cannot make the report folder " + Quoted(run.report) + " (error " + Number(GetLastError()) + ")");
  }
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
  DWORD error = 0;
  // A longer %TEMP% gives the length it needs, and no path.
  const bool haveTemp = tempLength > 0 && tempLength <= MAX_PATH;
  if (!haveTemp && tempLength > MAX_PATH) {
    return Refuse("the temporary folder (%TMP%, else %TEMP%) is longer than Windows' " + Number(MAX_PATH) +
                  " characters: set TMP and TEMP to a shorter folder");
  }
  run.work = haveTemp ? NewFolder(temp, L"kivex-qualification-", error) : std::wstring();
  if (run.work.empty()) {
    return Refuse("cannot make the work folder in %TEMP% " + Quoted(temp) + " (error " +
                  Number(tempLength > 0 ? error : GetLastError()) + ")");
  }
  OwnedFolder work(run.work);

  // gtest opens its report through the ANSI code page.
  OwnedFolder staging;
  run.gtestFolder = run.report;
  if (!SurvivesAnsi(run.report)) {
    wchar_t windows[MAX_PATH] = {};
    GetSystemWindowsDirectoryW(windows, MAX_PATH);
    staging = OwnedFolder(NewFolder(std::wstring(windows) + L"\\Temp", L"kivex-kit-report-", error));
    if (staging.Path().empty() || !SurvivesAnsi(staging.Path())) {
      return Refuse("the report folder's name " + Quoted(run.report) + " is not in this machine's ANSI code page " +
                    Number(GetACP()) + ", and no folder for gtest's reports could be made in " +
                    Quoted(std::wstring(windows) + L"\\Temp") + " (error " + Number(error) + ")");
    }
    run.gtestFolder = staging.Path();
  }

  std::string settingsText;
  for (const std::string& setting : settings) settingsText += (settingsText.empty() ? "" : " ") + setting;
  Print("run-tests: Windows " + native + ", settings: " + settingsText + "\n");

  // The test programs work in the work folder, and so do the sandboxes
  // their cases make in %TEMP%.
  SetEnvironmentVariableW(L"TEMP", run.work.c_str());
  SetEnvironmentVariableW(L"TMP", run.work.c_str());
  for (const std::string& setting : settings) {
    for (const char* program : {"launcher_test", "run_and_wait_test"}) run.Program(setting, program);
  }

  // What failed besides cases.
  bool namedAny = false;
  for (const ProgramRecord& record : run.programs) namedAny = namedAny || record.namedByFilter;
  if (!namedAny) {
    run.problems.push_back("the filter \"" + run.filter + "\" names no case of this kit, so nothing ran");
  }
  for (const ProgramRecord& record : run.programs) {
    for (const std::string& problem : record.problems) {
      run.problems.push_back(record.setting + " " + record.program + ": " + problem);
    }
  }
  if (manifest.empty()) run.problems.push_back("MANIFEST.txt is missing or empty");
  // The images the programs ran are recorded whatever the manifest says;
  // every other file the manifest lists is checked too.
  std::vector<ManifestEntry> checked = manifest;
  for (const char* image : {"win32/KivexUninstall.exe", "win64/KivexUninstall.exe", "win32/signed/KivexUninstall.exe",
                            "win64/signed/KivexUninstall.exe"}) {
    // The signed copies, which a case runs, where the kit has them.
    if (std::string(image).find("/signed/") != std::string::npos && !Exists(InKit(run.kit, image))) continue;
    bool listed = false;
    for (const ManifestEntry& entry : manifest) listed = listed || entry.path == image;
    if (!listed) {
      run.problems.push_back(std::string(image) + ", an image under test, is not in MANIFEST.txt");
      checked.push_back({std::string(), image});
    }
  }
  std::string images, imagesJson;
  for (const ManifestEntry& entry : checked) {
    const std::string actual = Sha256(InKit(run.kit, entry.path));
    if (actual != entry.sha256 && !entry.sha256.empty()) {
      run.problems.push_back(entry.path + ": its SHA-256 here is " + (actual.empty() ? "unreadable" : actual) +
                             ", the manifest's " + entry.sha256);
    }
    const std::string image = "KivexUninstall.exe";
    if (entry.path.size() >= image.size() && entry.path.compare(entry.path.size() - image.size(), image.size(), image) == 0) {
      const char* mismatch = entry.sha256.empty() ? "  (NOT in the manifest)" : "  (NOT the manifest's)";
      images += "  " + actual + "  " + entry.path + (actual == entry.sha256 ? "" : mismatch) + "\n";
      imagesJson += std::string(imagesJson.empty() ? "" : ",") + "\n    {\"path\": " + kit::Json(entry.path) +
                    ", \"sha256\": " + kit::Json(actual) + ", \"manifest\": " + kit::Json(entry.sha256) +
                    ", \"matches\": " + (actual == entry.sha256 ? "true" : "false") + "}";
    }
  }
  SetCurrentDirectoryW(run.kit.c_str());
  RemoveTree(run.work);
  if (Exists(run.work)) run.problems.push_back("the work folder " + Quoted(run.work) + " could not be removed");

  int passed = 0, failed = 0, skipped = 0, ran = 0;
  for (const ProgramRecord& record : run.programs) {
    passed += record.passed;
    failed += record.failed;
    skipped += record.skipped;
    ran += record.passed + record.failed;
  }
  if (ran == 0 && namedAny) run.problems.push_back("no case ran");
  const bool success = failed == 0 && run.problems.empty();
  const WindowsVersion windows = ReadWindowsVersion();

  std::string text = "Kivex uninstall launcher: qualification on Windows\n";
  text += "Windows:       " + windows.line + "\n";
  text += "architecture:  " + native + "\n";
  text += "settings:      " + settingsText + "\n";
  text += "filter:        " + (run.filter.empty() ? std::string("(every case)") : run.filter) + "\n";
  text += "time limit:    " + Number(run.limitSeconds) + " s a program run\n";
  text += "ANSI code page: " + Number(GetACP()) +
          (run.gtestFolder == run.report ? "\n" : " (the report folder's name is not in it: gtest wrote its reports in " +
                                                      Quoted(run.gtestFolder) + " first)\n");
  if (!gtestVariables.empty()) {
    std::string names;
    for (const std::wstring& variable : gtestVariables) names += (names.empty() ? "" : ", ") + Utf8(variable);
    text += "environment:   cleared " + names + " (gtest would have read them)\n";
  }
  text += "mark of the web: " +
          (cleared.empty() ? std::string("none on the kit's files")
                           : "cleared from " + Number(cleared.size()) + " of the kit's files (its zip was downloaded)") +
          "\n";
  text += "images, their SHA-256 as read on this machine:\n" + images;
  text += "programs:\n";
  for (const ProgramRecord& record : run.programs) {
    text += "  " + record.setting + " " + record.program + ": " +
            (record.namedByFilter ? Number(record.passed) + " passed, " + Number(record.failed) + " failed, " +
                                        Number(record.skipped) + " skipped (status " + Number(record.status) + ")"
                                  : std::string("the filter names none of its cases")) +
            "\n";
  }
  for (const CaseVerdict& verdict : run.cases) {
    if (verdict.verdict == kit::Verdict::Skipped) {
      text += "skipped: " + verdict.setting + " " + verdict.name + ": " + verdict.detail + "\n";
    }
  }
  for (const CaseVerdict& verdict : run.cases) {
    if (verdict.verdict == kit::Verdict::Failed) {
      text += std::string(verdict.timedOut ? "timed out: " : "failed:  ") + verdict.setting + " " + verdict.name +
              (verdict.detail.empty() ? "" : ": " + verdict.detail) + "\n";
    }
  }
  for (const std::string& problem : run.problems) text += "FAILED: " + problem + "\n";
  text += Number(passed) + " passed, " + Number(failed) + " failed, " + Number(skipped) + " skipped\n";

  std::string json = "{\n";
  json += "  \"windows\": {\"name\": " + kit::Json(windows.name) + ", \"line\": " + kit::Json(windows.line) +
          ", \"product_name\": " + kit::Json(windows.facts.productName) + ", \"release\": " +
          kit::Json(windows.facts.release) + ", \"major\": " + Number(windows.facts.major) + ", \"minor\": " +
          Number(windows.facts.minor) + ", \"build\": " + Number(windows.facts.build) + ", \"product_type\": " +
          Number(windows.facts.productType) + ", \"installation_type\": " + kit::Json(windows.facts.installationType) +
          ", \"server\": " + (kit::IsServer(windows.facts) ? "true" : "false") + "},\n";
  json += "  \"architecture\": " + kit::Json(native) + ",\n";
  json += "  \"settings\": " + kit::Json(settings) + ",\n";
  json += "  \"filter\": " + kit::Json(run.filter) + ",\n";
  json += "  \"time_limit_seconds\": " + Number(run.limitSeconds) + ",\n";
  json += "  \"ansi_code_page\": " + Number(GetACP()) + ",\n";
  json += "  \"kit\": " + kit::Json(Utf8(run.kit)) + ",\n";
  json += "  \"work\": " + kit::Json(Utf8(run.work)) + ",\n";
  json += "  \"gtest_reports_written_in\": " + kit::Json(Utf8(run.gtestFolder)) + ",\n";
  json += "  \"marks_cleared\": " + kit::Json(cleared) + ",\n";
  std::vector<std::string> clearedVariables;
  for (const std::wstring& variable : gtestVariables) clearedVariables.push_back(Utf8(variable));
  json += "  \"gtest_variables_cleared\": " + kit::Json(clearedVariables) + ",\n";
  json += "  \"images\": [" + imagesJson + "],\n";
  json += "  \"programs\": [";
  for (std::size_t i = 0; i < run.programs.size(); ++i) {
    const ProgramRecord& r = run.programs[i];
    json += std::string(i ? "," : "") + "\n    {\"setting\": " + kit::Json(r.setting) + ", \"program\": " +
            kit::Json(r.program) + ", \"named_by_filter\": " + (r.namedByFilter ? "true" : "false") +
            ", \"status\": " + Number(r.status) + ", \"passed\": " +
            Number(r.passed) + ", \"failed\": " + Number(r.failed) + ", \"skipped\": " + Number(r.skipped) +
            ", \"xml\": " + kit::Json(r.xml) + ", \"logs\": " + kit::Json(r.logs) + ", \"problems\": " +
            kit::Json(r.problems) + "}";
  }
  json += "],\n  \"cases\": [";
  for (std::size_t i = 0; i < run.cases.size(); ++i) {
    const CaseVerdict& c = run.cases[i];
    json += std::string(i ? "," : "") + "\n    {\"setting\": " + kit::Json(c.setting) + ", \"program\": " +
            kit::Json(c.program) + ", \"name\": " + kit::Json(c.name) + ", \"verdict\": " +
            kit::Json(VerdictName(c.verdict)) + ", \"detail\": " + kit::Json(c.detail) + ", \"timed_out\": " +
            (c.timedOut ? "true" : "false") + "}";
  }
  json += "],\n  \"problems\": " + kit::Json(run.problems) + ",\n";
  json += "  \"passed\": " + Number(passed) + ", \"failed\": " + Number(failed) + ", \"skipped\": " +
          Number(skipped) + ",\n";
  json += std::string("  \"status\": ") + (success ? "0" : "1") + "\n}\n";

  const bool wrote = WriteAll(run.report + L"\\summary.json", json) && WriteAll(run.report + L"\\summary.txt", text);
  Print(text);
  if (!wrote) {
    Print("FAILED: cannot write the summary into " + Quoted(run.report) + "\n");
    return 1;
  }
  return success ? 0 : 1;
}

}  // namespace

int main() { return Main(); }
