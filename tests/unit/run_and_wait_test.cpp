/*
 * Tests RunAndWaitWith against RecordingKernel32, a fake that records every call and can be set to
 * fail or throw at each step. Each test sets the fake's switches, calls RunAndWaitWith with a
 * status preloaded with Untouched, then checks the result, the status and the call order built by
 * Trace. Together they require that the thread handle is closed right after creation and the
 * process handle on each path once it exists, including an exception. They also require that
 * status is written only when the exit code was read.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/run_and_wait_with.h"
#include "recording_kernel32.h"
#include "uninstall_command_line.h"

namespace {

using Kernel32 = RecordingKernel32;

// A value no routine would write: the out-argument must still hold it after
// every failed call.
constexpr DWORD Untouched = 0xA5A5A5A5;

// The calls as "Name(handle)" strings, so a whole sequence compares at once.
std::vector<std::string> Trace(const Kernel32& kernel32) {
  std::vector<std::string> trace;
  for (const auto& call : kernel32.calls) {
    std::string entry = call.name;
    // Calls on any other handle, or on none, keep their bare name, so creation appears as plain
    // "CreateProcessA".
    if (call.handle == Kernel32::ProcessHandle) entry += "(process)";
    if (call.handle == Kernel32::ThreadHandle) entry += "(thread)";
    trace.push_back(entry);
  }
  return trace;
}

// The success order: the thread handle is released before waiting, and the process handle only
// after its exit code is read.
const std::vector<std::string> FullRun = {
    "CreateProcessA", "CloseHandle(thread)", "WaitForSingleObject(process)",
    "GetExitCodeProcess(process)", "CloseHandle(process)"};

TEST(RunAndWait, CreatesTheChildWithPlainArgumentsAndANormalShowState) {
  Kernel32 kernel32;
  DWORD status = Untouched;
  ASSERT_TRUE(RunAndWaitWith(kernel32, UninstallCommandLine, status));

  ASSERT_EQ(kernel32.creations.size(), 1u);
  const auto& created = kernel32.creations[0];
  EXPECT_EQ(created.applicationName, nullptr);
  EXPECT_EQ(created.commandLine, "Dolvarkinetto.exe -appname Kivex");
  EXPECT_EQ(created.commandLinePointer, UninstallCommandLine)
      << "handed over as it is: the ANSI call only reads it";
  EXPECT_EQ(created.processAttributes, nullptr);
  EXPECT_EQ(created.threadAttributes, nullptr);
  EXPECT_EQ(created.inheritHandles, FALSE);
  EXPECT_EQ(created.creationFlags, 0u);
  EXPECT_EQ(created.environment, nullptr);
  EXPECT_EQ(created.currentDirectory, nullptr);

  const STARTUPINFOA& startup = created.startup;
  // Literal sizes of STARTUPINFOA (68 bytes on 32-bit, 104 on 64-bit) rather than sizeof, so the
  // check does not compare the struct with itself.
  EXPECT_EQ(startup.cb, sizeof(void*) == 4 ? 68u : 104u);
  EXPECT_EQ(startup.dwFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
  EXPECT_EQ(startup.wShowWindow, SW_SHOWNORMAL);
  // Clearing the three checked fields and comparing the rest byte by byte with a zeroed struct
  // catches any other field that was set.
  STARTUPINFOA rest = startup;
  rest.cb = 0;
  rest.dwFlags = 0;
  rest.wShowWindow = 0;
  STARTUPINFOA zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&rest, &zero, sizeof zero), 0)
      << "no desktop, title, position, size, fill or standard handles";

  ASSERT_EQ(kernel32.calls.size(), 5u);
  // In FullRun order, index 2 is the wait, which must have no timeout.
  EXPECT_EQ(kernel32.calls[2].milliseconds, INFINITE);
}

// One scripted run: the first four values set up the fake, and the last three are what
// RunAndWaitWith must return, leave in status and call.
struct Outcome {
  const char* name;
  bool createSucceeds;
  DWORD waitResult;
  bool exitCodeSucceeds;
  DWORD childStatus;
  bool expectedResult;
  DWORD expectedStatus;
  std::vector<std::string> expectedTrace;
};

TEST(RunAndWait, ReportsTheStatusOnlyWhenObtainedAndReleasesBothHandlesOnEveryPath) {
  // 0xC0000005 shows a large code is passed through unchanged. The failing rows differ in trace:
  // failed creation leaves nothing to close, and a failed wait skips the status query but still
  // closes the process.
  const std::vector<Outcome> outcomes = {
      {"child ends with 0", true, WAIT_OBJECT_0, true, 0, true, 0, FullRun},
      {"child ends with 3", true, WAIT_OBJECT_0, true, 3, true, 3, FullRun},
      {"child crashed", true, WAIT_OBJECT_0, true, 0xC0000005, true, 0xC0000005, FullRun},
      {"creation fails", false, WAIT_OBJECT_0, true, 3, false, Untouched,
       {"CreateProcessA"}},
      {"wait fails", true, WAIT_FAILED, true, 3, false, Untouched,
       {"CreateProcessA", "CloseHandle(thread)", "WaitForSingleObject(process)",
        "CloseHandle(process)"}},
      {"status query fails", true, WAIT_OBJECT_0, false, 3, false, Untouched, FullRun},
  };
  for (const auto& outcome : outcomes) {
    SCOPED_TRACE(outcome.name);
    // A fresh fake for each row, so recorded calls never carry over between rows.
    Kernel32 kernel32;
    kernel32.createSucceeds = outcome.createSucceeds;
    kernel32.waitResult = outcome.waitResult;
    kernel32.exitCodeSucceeds = outcome.exitCodeSucceeds;
    kernel32.exitCode = outcome.childStatus;
    DWORD status = Untouched;

    EXPECT_EQ(RunAndWaitWith(kernel32, UninstallCommandLine, status), outcome.expectedResult);
    EXPECT_EQ(status, outcome.expectedStatus);
    EXPECT_EQ(Trace(kernel32), outcome.expectedTrace);
  }
}

TEST(RunAndWait, ClosesTheProcessHandleWhenTheWaitIsLeftByAnException) {
  Kernel32 kernel32;
  // The fake's wait throws std::runtime_error, which must pass through RunAndWaitWith only after
  // the process handle is closed.
  kernel32.waitThrows = true;
  DWORD status = Untouched;

  EXPECT_THROW(RunAndWaitWith(kernel32, UninstallCommandLine, status), std::runtime_error);
  EXPECT_EQ(status, Untouched);
  EXPECT_EQ(Trace(kernel32),
            (std::vector<std::string>{"CreateProcessA", "CloseHandle(thread)",
                                      "WaitForSingleObject(process)",
                                      "CloseHandle(process)"}));
}

// When reachesCreation is false, RunAndWaitWith must refuse the line before making any call.
struct CommandLineCase {
  const char* name;
  const char* commandLine;  // null: no command line at all
  bool reachesCreation;
};

TEST(RunAndWait, HandsEveryRepresentableCommandLineOverWholeAndZeroTerminated) {
  // Leaving room for the terminator, this fills the limit exactly; tooLong is one character over
  // it.
  const std::string longest(MaxCommandLine - 1, 'x');
  const std::string tooLong(MaxCommandLine, 'x');
  const std::vector<CommandLineCase> cases = {
      {"empty string", "", true},
      {"null pointer", nullptr, true},
      {"blanks and quotes", " \"C:\\Program Files\\u.exe\"  /x ", true},
      {"longest the platform takes: 32,766 characters and the terminator", longest.c_str(), true},
      {"one character too long", tooLong.c_str(), false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A null command line is expected to arrive as an empty string.
    const std::string expected = testCase.commandLine != nullptr ? testCase.commandLine : "";
    // Both creation outcomes run, so the handed-over line is checked whether or not creation
    // succeeds.
    for (bool createSucceeds : {true, false}) {
      Kernel32 kernel32;
      kernel32.createSucceeds = createSucceeds;
      // 7 is the status when creation succeeds, so it can be told apart from Untouched.
      kernel32.exitCode = 7;
      DWORD status = Untouched;

      const bool result = RunAndWaitWith(kernel32, testCase.commandLine, status);

      if (!testCase.reachesCreation) {
        EXPECT_FALSE(result);
        EXPECT_TRUE(kernel32.calls.empty()) << "nothing may be started or closed";
        EXPECT_EQ(status, Untouched);
        continue;
      }
      ASSERT_EQ(kernel32.creations.size(), 1u);
      const auto& created = kernel32.creations[0];
      ASSERT_NE(created.commandLinePointer, nullptr) << "an empty line is an empty string, never null";
      EXPECT_EQ(created.commandLine, expected);
      // The byte right after the expected text must be the terminator, proving the line was
      // neither cut short nor extended.
      EXPECT_EQ(created.commandLinePointer[expected.size()], '\0');
      EXPECT_EQ(result, createSucceeds);
      EXPECT_EQ(status, createSucceeds ? 7u : Untouched);
    }
  }
}

}  // namespace
