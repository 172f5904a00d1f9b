// What kit-report reads from gtest and from Windows, and what it writes for
// tools: each table holds the cases where a misreading would pass a run
// that failed, fail one that passed, or misname the machine. And RemoveTree,
// with which kit-report and the end-to-end sandboxes clean up after
// themselves on machines that are not ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../kit/remove_tree.h"
#include "../../kit/kit_report.h"

namespace {

using kit::Verdict;

// CaseRunningAtEnd gets a whole console capture. It names the last case whose "[ RUN ]" line has
// no OK, FAILED or SKIPPED line after it, and gives nullopt when every started case was closed or
// none started. In the first row, A.First opens and closes, then A.Second opens and only output
// follows, so A.Second is named.
TEST(CaseRunningAtEnd, NamesTheCaseThatOutputStoppedIn) {
  struct Case {
    const char* name;
    std::string console;
    std::optional<std::string> expected;
  };
  // The rows fix three reading rules. A closing mark must name the case exactly, so A.WaitLonger
  // does not close A.Wait. CRLF line ends are read like LF. A gtest mark still counts when the
  // case's own output left text before it on the same line.
  const std::vector<Case> cases = {
      {"stopped inside the second case",
       "[ RUN      ] A.First\n[       OK ] A.First (5 ms)\n[ RUN      ] A.Second\nsome output\n", "A.Second"},
      {"every case closed: passed, failed, skipped",
       "[ RUN      ] A.One\n[       OK ] A.One (1 ms)\n[ RUN      ] A.Two\n[  FAILED  ] A.Two (2 ms)\n"
       "[ RUN      ] A.Three\n[  SKIPPED ] A.Three (0 ms)\n[==========] 3 tests ran.\n",
       std::nullopt},
      {"a case whose name begins another's is not closed by it",
       "[ RUN      ] A.Wait\n[       OK ] A.WaitLonger (1 ms)\n", "A.Wait"},
      {"CRLF line ends", "[ RUN      ] A.One\r\n[       OK ] A.One (1 ms)\r\n[ RUN      ] A.Two\r\n", "A.Two"},
      {"no case started", "Running main() from gtest_main.cc\n", std::nullopt},
      {"output left without a line end before gtest's mark",
       "[ RUN      ] A.One\nwaiting...[       OK ] A.One (1 ms)\nwaiting...[ RUN      ] A.Two\n", "A.Two"},
      {"the same, every case closed", "[ RUN      ] A.One\nwaiting...[  FAILED  ] A.One (1 ms)\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The row's name goes into any failure message, so a failing row can be told from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kit::CaseRunningAtEnd(c.console), c.expected);
  }
}

// Output is read as it comes, in pieces of any size; a case that printed
// megabytes before it hung is still the one named.
TEST(CaseTracker, NamesTheCaseWhateverThePiecesAndTheLengthOfTheOutput) {
  // After A.Two's RUN line come 3 << 20 = 3,145,728 bytes of 'x', a line end, and 1 << 20 bytes of
  // 'y' with no final line end. That puts the mark about four megabytes before the end of the
  // output.
  const std::string console = "[ RUN      ] A.One\n[       OK ] A.One (1 ms)\n[ RUN      ] A.Two\n" +
                              std::string(3 << 20, 'x') + "\n" + std::string(1 << 20, 'y');
  // A piece of 1 splits every mark across calls, 7 cuts marks in the middle, 65536 is a large
  // read, and console.size() feeds everything in one call; each size gets a fresh tracker.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, console.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    kit::CaseTracker tracker;
    // substr clamps the last piece to what remains, so with pieces of 7 the final Feed may be
    // shorter.
    for (std::size_t at = 0; at < console.size(); at += piece) tracker.Feed(console.substr(at, piece));
    EXPECT_EQ(tracker.RunningAtEnd(), std::optional<std::string>("A.Two"));
  }
}

// A line that starts without indentation and whose text before any '#' note ends in '.' opens a
// suite. Each indented line under it counts as one case. Indented lines with no suite above them
// count for nothing, as the "not a suite" row shows.
TEST(CountListedCases, CountsTheCasesOfEverySuite) {
  // The parameterized row keeps its '# GetParam()' notes and ends in CRLF, yet gives two cases.
  // The typed rows are two suites of one case each.
  const std::vector<std::pair<std::string, int>> cases = {
      {"Running main() from gtest_main.cc\nLauncher.\n  Passes\n  Fails\nRunAndWait.\n  Creates\n", 3},
      {"Running main() from gtest_main.cc\n", 0},
      {"", 0},
      {"Param/Suite.\n  Case/0  # GetParam() = 1\n  Case/1  # GetParam() = 2\r\n", 2},
      {"not a suite\n  indented text\n", 0},
      {"Typed/0.  # TypeParam = int\n  Works\nTyped/1.  # TypeParam = char\n  Works\n", 2},
  };
  for (const auto& [listing, expected] : cases) {
    SCOPED_TRACE(listing);
    EXPECT_EQ(kit::CountListedCases(listing), expected);
  }
}

// FilterWithout adds the excluded cases to the filter's negative part, after a '-' when there is
// none. An empty positive part becomes '*'. A trailing bare '-' takes the names directly with no
// extra ':'. With no exclusions the filter comes back unchanged.
TEST(FilterWithout, LeavesOutTheCasesAndKeepsTheRestOfTheFilter) {
  struct Case {
    std::string filter;
    std::vector<std::string> excluded;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", {"A.Hangs"}, "*-A.Hangs"},
      {"Setting.*:A.*", {"A.Hangs", "A.Crashes"}, "Setting.*:A.*-A.Hangs:A.Crashes"},
      {"*-Caller.CmdStartWait*", {"A.Hangs"}, "*-Caller.CmdStartWait*:A.Hangs"},
      {"-B.*", {"A.Hangs"}, "*-B.*:A.Hangs"},
      {"A.*-", {"A.Hangs"}, "A.*-A.Hangs"},
      {"A.*", {}, "A.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("filter '" + c.filter + "'");
    EXPECT_EQ(kit::FilterWithout(c.filter, c.excluded), c.expected);
  }
}

// As gtest 1.12 writes it.
constexpr char Report[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="5" failures="1" disabled="1" errors="0" time="0.1" name="AllTests">
  <testsuite name="Launcher" tests="5" failures="1" disabled="1" skipped="1" errors="0" time="0.1">
    <testcase name="Passes" status="run" result="completed" time="0.01" classname="Launcher" />
    <testcase name="Fails" status="run" result="completed" time="0.01" classname="Launcher">
      <failure message="launcher_test.cpp:12&#x0A;Expected equality of these values:&#x0A;  1" type=""><![CDATA[...]]></failure>
    </testcase>
    <testcase name="Skips" status="run" result="skipped" time="0" classname="Launcher">
      <skipped message="launcher_test.cpp:40&#x0A;no &quot;start.exe&quot; in C:\windows &amp; co"><![CDATA[...]]></skipped>
    </testcase>
    <testcase name="DISABLED_Off" status="notrun" result="suppressed" time="0" classname="Launcher" />
    <testcase name="AlsoPasses" status="run" result="completed" time="0.01" classname="Launcher">
    </testcase>
  </testsuite>
</testsuites>
)";

TEST(ParseGtestXml, GivesEachCaseThatRanItsVerdict) {
  // Report lists five cases, but DISABLED_Off has status "notrun". That leaves four, in document
  // order, each named suite.case.
  const auto parsed = kit::ParseGtestXml(Report);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 4u) << "the case gtest did not run is left out";
  const std::vector<std::pair<std::string, Verdict>> expected = {{"Launcher.Passes", Verdict::Passed},
                                                                 {"Launcher.Fails", Verdict::Failed},
                                                                 {"Launcher.Skips", Verdict::Skipped},
                                                                 {"Launcher.AlsoPasses", Verdict::Passed}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*parsed)[i].name, expected[i].first);
    EXPECT_EQ((*parsed)[i].verdict, expected[i].second) << expected[i].first;
  }
  // The message's entities are decoded, and each run of whitespace, line ends included, becomes
  // one space. So "12&#x0A;Expected" becomes "12 Expected", and "&#x0A;  1" becomes " 1".
  EXPECT_EQ((*parsed)[1].detail, "launcher_test.cpp:12 Expected equality of these values: 1")
      << "the failure's file, line and reason";
  // For a skip, the leading file:line line is dropped, and &quot; and &amp; are decoded in what
  // remains.
  EXPECT_EQ((*parsed)[2].detail, "no \"start.exe\" in C:\\windows & co") << "the reason, without the file and line";
}

// What a case's output may put inside its failure's CDATA is no case.
TEST(ParseGtestXml, ReadsOnlyTheReportsOwnMarkup) {
  // The CDATA section holds a testcase-like line, and an XML comment holds another; neither may
  // count as a case. The Errs element's name is split from its attributes by a line end.
  const std::string report = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="1" name="AllTests">
  <testsuite name="A" tests="2">
    <testcase name="Fails" status="run" result="completed" classname="A">
      <failure message="a.cpp:1&#x0A;see the output" type=""><![CDATA[a.cpp:1
<testcase name="Phantom" status="run" result="completed" classname="Ghost"/> ]]></failure>
    </testcase>
    <!-- <testcase name="Commented" status="run" classname="Ghost"/> -->
    <testcase
      name="Errs" status="run" result="completed" classname="A">
      <error message="thrown" type=""/>
    </testcase>
  </testsuite>
</testsuites>
)";
  const auto parsed = kit::ParseGtestXml(report);
  ASSERT_TRUE(parsed);
  // Only Fails and Errs are real cases; counting Phantom or Commented would give more than two.
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].name, "A.Fails");
  EXPECT_EQ((*parsed)[0].verdict, Verdict::Failed);
  EXPECT_EQ((*parsed)[1].name, "A.Errs") << "an element's name may be followed by a line end";
  EXPECT_EQ((*parsed)[1].verdict, Verdict::Failed) << "an <error> is a failure";
  EXPECT_EQ((*parsed)[1].detail, "thrown");
}

// A failure's message on one line, cut at 300 characters.
TEST(ParseGtestXml, GivesALongFailureItsReasonOnOneLine) {
  // 100,000 repetitions of "x  \n" make 400,000 characters. Folding each "  \n" to one space gives
  // "x x x ...". Cutting at 300 characters keeps 150 "x " pairs, and "..." is appended after them.
  std::string spaced;
  for (int i = 0; i < 100000; ++i) spaced += "x  \n";
  const std::string report = "<testsuites><testsuite name=\"A\"><testcase name=\"Fails\" status=\"run\" "
                             "classname=\"A\"><failure message=\"" + spaced + "\"/></testcase></testsuite></testsuites>";
  const auto parsed = kit::ParseGtestXml(report);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  std::string expected;
  for (int i = 0; i < 150; ++i) expected += "x ";
  EXPECT_EQ((*parsed)[0].detail, expected + "...");
}

// Each row must give an empty optional, not a shorter list of cases.
TEST(ParseGtestXml, RefusesWhatIsNoCompleteReport) {
  const std::string report = Report;
  // One row cuts the report 40 characters into the AlsoPasses start tag and then closes
  // testsuites. Another deletes only the last "]]>", which leaves the skip's CDATA open.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nothing", ""},
      {"console text", "usage: kit-report NATIVE SETTINGS [FILTER]\n"},
      {"cut off before its end", report.substr(0, report.find("</testsuites>"))},
      {"a case's element not closed", report.substr(0, report.find("<testcase name=\"AlsoPasses\"") + 40) +
                                          "\n</testsuites>\n"},
      {"a CDATA section not closed",
       report.substr(0, report.rfind("]]>")) + report.substr(report.rfind("]]>") + 3)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(kit::ParseGtestXml(text));
  }
}

// WindowsName builds a name from the product name, version, build, product type and installation
// type. A leading "Microsoft " is dropped. A client at build 22000 or later gets "Windows 11" in
// place of "Windows 10". A server with no product name is named from its build. A product name
// that does not fit a server is kept only as "(its registry says ...)".
TEST(WindowsName, SaysWhatTheMachineIs) {
  struct Case {
    kit::WindowsFacts facts;
    std::string expected;
  };
  // facts builds a WindowsFacts from its arguments; an empty installationType stands for none
  // given.
  auto facts = [](const char* product, std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                  std::uint8_t type, const char* installation = "") {
    kit::WindowsFacts f;
    f.productName = product;
    f.major = major;
    f.minor = minor;
    f.build = build;
    f.productType = type;
    f.installationType = installation;
    return f;
  };
  const std::vector<Case> cases = {
      {facts("Windows 7 Professional", 6, 1, 7601, 1), "Windows 7 Professional"},
      {facts("Microsoft Windows 7", 6, 1, 7601, 1), "Windows 7"},
      {facts("Windows 10 Pro", 10, 0, 19045, 1), "Windows 10 Pro"},
      {facts("Windows 10 Enterprise", 10, 0, 21999, 1), "Windows 10 Enterprise"},
      // Windows 11 keeps "Windows 10" in its registry.
      {facts("Windows 10 Enterprise", 10, 0, 22000, 1), "Windows 11 Enterprise"},
      {facts("Windows 10 Pro", 10, 0, 22631, 1), "Windows 11 Pro"},
      {facts("", 10, 0, 26100, 1), "Windows 11"},
      {facts("Windows Server 2022 Datacenter", 10, 0, 20348, 3), "Windows Server 2022 Datacenter"},
      {facts("Windows Server 2019 Standard", 10, 0, 17763, 2), "Windows Server 2019 Standard"},
      {facts("Windows Server 2025 Datacenter", 10, 0, 26100, 3), "Windows Server 2025 Datacenter"},
      // A server build at or past 22000 is no Windows 11.
      {facts("", 10, 0, 26100, 3), "Windows Server 2025"},
      {facts("", 10, 0, 14393, 0, "Server Core"), "Windows Server 2016"},
      {facts("Microsoft Windows 7", 6, 0, 6002, 3), "Windows Server 2008 (its registry says Microsoft Windows 7)"},
      {facts("Windows 10 Pro", 10, 0, 18362, 3), "Windows Server (its registry says Windows 10 Pro)"},
      // Enterprise multi-session has a server's product type, and is installed as a client.
      {facts("Windows 10 Enterprise multi-session", 10, 0, 22621, 3, "Client"),
       "Windows 11 Enterprise multi-session"},
      {facts("Windows 10 Enterprise multi-session", 10, 0, 19045, 3, "Client"),
       "Windows 10 Enterprise multi-session"},
      // InstallationType first, whatever the product type says.
      {facts("", 10, 0, 20348, 1, "Server Core"), "Windows Server 2022"},
  };
  for (const Case& c : cases) {
    // The trace shows product, build and type because several rows share a product name.
    SCOPED_TRACE(c.facts.productName + ", build " + std::to_string(c.facts.build) + ", type " +
                 std::to_string(c.facts.productType));
    EXPECT_EQ(kit::WindowsName(c.facts), c.expected);
  }
}

TEST(Json, KeepsPathsAndTextIntact) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Проверка 试验 (kit) & co\\report", "\"C:\\\\Проверка 试验 (kit) & co\\\\report\""},
      {"say \"no\"\r\n\tthen\x01", "\"say \\\"no\\\"\\r\\n\\tthen\\u0001\""},
      {"", "\"\""},
      // A program's ANSI text (Windows-1252 "Accès refusé"), and a sequence cut short.
      {"Acc\xE8s refus\xE9", "\"Acc\xEF\xBF\xBDs refus\xEF\xBF\xBD\""},
      {"\xD0\x9F\xD1", "\"\xD0\x9F\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
      {"\xF0\x8F\xBF\xBF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600, whole
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kit::Json(text), expected);
  // A vector becomes a JSON array, with items joined by ", ".
  EXPECT_EQ(kit::Json(std::vector<std::string>{"a", "b\\c"}), "[\"a\", \"b\\\\c\"]");
}


// Exists is true for a file and a folder alike, since it only asks for attributes.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// WriteSmallFile creates or overwrites the file with the single byte 'x' and the given attributes.
// It returns true only when the create and the one-byte write both succeed, and it closes the
// handle whether the write succeeded or not.
bool WriteSmallFile(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool wrote = ::WriteFile(file, "x", 1, &written, nullptr) && written == 1;
  CloseHandle(file);
  return wrote;
}

// The folder's name ends in this process's id, so test processes running side by side each get
// their own. A leftover from an earlier process with the same id is removed first. An empty result
// means creation failed, and the callers assert against it.
std::wstring FreshFolder(const wchar_t* name) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring folder = std::wstring(temp, length) + name + std::to_wstring(GetCurrentProcessId());
  RemoveTree(folder);
  return CreateDirectoryW(folder.c_str(), nullptr) ? folder : std::wstring();
}

TEST(RemoveTree, RemovesNestedFoldersAndReadOnlyFiles) {
  const std::wstring root = FreshFolder(L"kivex-remove-tree-");
  ASSERT_FALSE(root.empty());
  // The nested name holds a space and characters outside ASCII, so RemoveTree has to work with
  // wide paths.
  const std::wstring nested = root + L"\\a\\b \u00fc\u0431";
  ASSERT_TRUE(CreateDirectoryW((root + L"\\a").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(nested.c_str(), nullptr));
  ASSERT_TRUE(WriteSmallFile(root + L"\\top.txt"));
  ASSERT_TRUE(WriteSmallFile(nested + L"\\deep.txt"));
  ASSERT_TRUE(WriteSmallFile(nested + L"\\read-only.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(GetFileAttributesW((nested + L"\\read-only.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  // A plain delete failing shows the file really is read-only, so removing the root afterwards
  // proves RemoveTree removes such files.
  ASSERT_FALSE(DeleteFileW((nested + L"\\read-only.txt").c_str())) << "a read-only file is not protected here";

  RemoveTree(root);
  EXPECT_FALSE(Exists(root));
}

// Given a path to a file, RemoveTree leaves the file. Given a path that does not exist, it does
// nothing, and the parent folder stays.
TEST(RemoveTree, LeavesAFileOfThatNameAndAMissingFolderAlone) {
  const std::wstring root = FreshFolder(L"kivex-remove-tree-file-");
  ASSERT_FALSE(root.empty());
  const std::wstring file = root + L"\\not-a-folder";
  ASSERT_TRUE(WriteSmallFile(file));

  RemoveTree(file);
  EXPECT_TRUE(Exists(file));
  RemoveTree(root + L"\\missing");
  EXPECT_TRUE(Exists(root));

  // The root still holds not-a-folder here, so this removes a non-empty folder whose contents are
  // a file.
  RemoveTree(root);
  EXPECT_FALSE(Exists(root));
}

}  // namespace
