#pragma once
// What kit-report decides from text: gtest's console output and XML
// report, the filter for a second run, the name of the Windows it
// runs on, and JSON strings. No Windows calls here, so that the unit tests
// (kit_report_test.cpp) check each of these on its own.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

inline bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// The case a program was in when its output stopped: the last "[ RUN ]"
// that no "[ OK ]", "[ FAILED ]" or "[ SKIPPED ]" of the same case closed.
// gtest's marks may follow, on the same line, output that a case left
// without a line end.
// It reads the output as it comes, in pieces of any size, holding only the
// line being read (at most its last LongestLine bytes) and the case.
class CaseTracker {
 public:
  void Feed(const std::string& piece) {
    for (const char c : piece) {
      if (c == '\n') {
        Line(partial_);
        partial_.clear();
      } else {
        partial_ += c;
        if (partial_.size() > 2 * LongestLine) partial_.erase(0, partial_.size() - LongestLine);
      }
    }
  }
  std::optional<std::string> RunningAtEnd() {
    if (!partial_.empty()) Line(partial_);
    partial_.clear();
    return running_;
  }

 private:
  static constexpr std::size_t LongestLine = 64 * 1024;
  void Line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::string run = "[ RUN      ] ";
    const std::size_t started = line.find(run);
    if (started != std::string::npos) {
      running_ = line.substr(started + run.size());
      return;
    }
    for (const char* end : {"[       OK ] ", "[  FAILED  ] ", "[  SKIPPED ] "}) {
      if (!running_) return;
      const std::string closing = end + *running_;
      const std::size_t at = line.find(closing);
      if (at != std::string::npos && (line.size() == at + closing.size() || line[at + closing.size()] == ' ')) {
        running_.reset();
      }
    }
  }
  std::string partial_;
  std::optional<std::string> running_;
};

inline std::optional<std::string> CaseRunningAtEnd(const std::string& console) {
  CaseTracker tracker;
  tracker.Feed(console);
  return tracker.RunningAtEnd();
}

// The number of cases that "--gtest_list_tests" lists: each suite's line,
// then its cases, each indented.
inline int CountListedCases(const std::string& listing) {
  int cases = 0;
  bool inSuite = false;
  for (const std::string& line : Lines(listing)) {
    // A suite's line ends in '.', or, for typed tests, is followed by its type.
    if (!line.empty() && line[0] != ' ' &&
        (line.back() == '.' || line.find(".  # TypeParam = ") != std::string::npos)) {
      inSuite = true;
    } else if (inSuite && StartsWith(line, "  ") && line.size() > 2 && line[2] != ' ') {
      ++cases;
    } else {
      inSuite = false;
    }
  }
  return cases;
}

// FILTER (a gtest filter, empty for every case) with the named cases left
// out: gtest reads "POSITIVE-NEGATIVE", each ':'-separated.
inline std::string FilterWithout(const std::string& filter, const std::vector<std::string>& excluded) {
  if (excluded.empty()) return filter;
  std::string names;
  for (const std::string& name : excluded) names += (names.empty() ? "" : ":") + name;
  const std::size_t dash = filter.find('-');
  if (dash == std::string::npos) return (filter.empty() ? "*" : filter) + "-" + names;
  const std::string positive = filter.substr(0, dash), negative = filter.substr(dash + 1);
  return (positive.empty() ? "*" : positive) + "-" + (negative.empty() ? "" : negative + ":") + names;
}

// -- gtest's XML report -----------------------------------------------------

enum class Verdict { Passed, Failed, Skipped };

struct CaseResult {
  std::string name;    // Suite.Case
  Verdict verdict;
  std::string detail;  // the reason of a skip, the first line of a failure
};

inline std::string Attribute(const std::string& tag, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t begin = at + key.size();
  const std::size_t end = tag.find('"', begin);
  return end == std::string::npos ? std::string() : tag.substr(begin, end - begin);
}

inline std::string Unescaped(const std::string& text) {
  const std::pair<const char*, const char*> entities[] = {{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"},
                                                          {"&gt;", ">"},    {"&#x0A;", "\n"}, {"&#x0D;", "\r"},
                                                          {"&#x09;", "\t"}, {"&amp;", "&"}};
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '&') {
      for (const auto& [entity, character] : entities) {
        const std::string e = entity;
        if (text.compare(at, e.size(), e) == 0) {
          out += character;
          at += e.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

// Every case the report shows as run: failed (it holds a <failure>),
// skipped (result="skipped") or passed; those gtest did not run
// (status="notrun") are left out. Nothing when it is no gtest report.
// Markup's text with its CDATA sections and comments left out: what they
// hold (a failure's output, say) is no markup.
inline std::optional<std::string> WithoutCdataAndComments(const std::string& xml) {
  std::string out;
  std::size_t at = 0;
  while (at < xml.size()) {
    const std::size_t cdata = xml.find("<![CDATA[", at), comment = xml.find("<!--", at);
    const std::size_t next = std::min(cdata, comment);
    out += xml.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    const std::string close = next == cdata ? "]]>" : "-->";
    const std::size_t end = xml.find(close, next);
    if (end == std::string::npos) return std::nullopt;
    at = end + close.size();
  }
  return out;
}

inline bool IsXmlSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Where the next element NAME starts ("<NAME" and a blank, "/" or ">").
inline std::size_t FindElement(const std::string& xml, const std::string& name, std::size_t from) {
  const std::string open = "<" + name;
  for (std::size_t at = xml.find(open, from); at != std::string::npos; at = xml.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    if (after < xml.size() && (IsXmlSpace(xml[after]) || xml[after] == '/' || xml[after] == '>')) return at;
  }
  return std::string::npos;
}

// A failure's message on one line: gtest puts the file and line first, on a
// line of their own, then what was expected.
inline std::string OneLine(const std::string& message) {
  constexpr std::size_t Longest = 300;
  std::string text;
  for (const char c : message) {
    const bool blank = c == '\n' || c == '\r' || c == ' ';
    if (blank && (text.empty() || text.back() == ' ')) continue;
    if (text.size() == Longest) return text + "...";
    text += blank ? ' ' : c;
  }
  return text;
}

inline std::optional<std::vector<CaseResult>> ParseGtestXml(const std::string& report) {
  const std::optional<std::string> markup = WithoutCdataAndComments(report);
  if (!markup) return std::nullopt;
  const std::string& xml = *markup;
  if (FindElement(xml, "testsuites", 0) == std::string::npos || xml.find("</testsuites>") == std::string::npos) {
    return std::nullopt;
  }
  std::vector<CaseResult> cases;
  for (std::size_t at = FindElement(xml, "testcase", 0); at != std::string::npos;
       at = FindElement(xml, "testcase", at + 1)) {
    const std::size_t tagEnd = xml.find('>', at);
    if (tagEnd == std::string::npos) return std::nullopt;
    const std::string tag = xml.substr(at, tagEnd - at + 1);
    std::string body;
    if (tag[tag.size() - 2] != '/') {
      const std::size_t close = xml.find("</testcase>", tagEnd);
      if (close == std::string::npos) return std::nullopt;
      body = xml.substr(tagEnd + 1, close - tagEnd - 1);
    }
    if (Attribute(tag, "status") == "notrun") continue;
    CaseResult result{Attribute(tag, "classname") + "." + Attribute(tag, "name"), Verdict::Passed, ""};
    auto message = [&](const char* element) {
      const std::size_t found = FindElement(body, element, 0);
      if (found == std::string::npos) return std::string();
      std::string text = Unescaped(Attribute(body.substr(found, body.find('>', found) - found), "message"));
      return text;
    };
    const bool failed = FindElement(body, "failure", 0) != std::string::npos;
    if (failed || FindElement(body, "error", 0) != std::string::npos) {
      result.verdict = Verdict::Failed;
      result.detail = OneLine(message(failed ? "failure" : "error"));
    } else if (Attribute(tag, "result") == "skipped") {
      result.verdict = Verdict::Skipped;
      std::string reason = message("skipped");
      // gtest puts the file and line of the skip first, on a line of its own.
      if (reason.find('\n') != std::string::npos) reason = reason.substr(reason.find('\n') + 1);
      for (char& c : reason) c = c == '\n' || c == '\r' ? ' ' : c;
      result.detail = reason;
    }
    cases.push_back(result);
  }
  return cases;
}

// -- the Windows it runs on ---------------------------------------------------

struct WindowsFacts {
  std::string productName;       // the registry's ProductName, which says "Windows 10" on Windows 11
  std::string release;           // DisplayVersion ("23H2") or CSDVersion ("Service Pack 1")
  std::string installationType;  // the registry's InstallationType: Client, Server, Server Core
  std::uint32_t major = 0, minor = 0, build = 0;
  std::uint8_t productType = 0;  // wProductType: 1 a workstation, 2 a domain controller, 3 a server
};

// InstallationType first: Windows 10 and 11 Enterprise multi-session report
// a server's product type, and are installed as a client.
inline bool IsServer(const WindowsFacts& facts) {
  if (!facts.installationType.empty()) return StartsWith(facts.installationType, "Server");
  return facts.productType != 0 && facts.productType != 1;
}

// The name of the family the version belongs to.
inline std::string FamilyName(const WindowsFacts& f) {
  const auto version = std::make_pair(f.major, f.minor);
  if (IsServer(f)) {
    if (version == std::make_pair(6u, 0u)) return "Windows Server 2008";
    if (version == std::make_pair(6u, 1u)) return "Windows Server 2008 R2";
    if (version == std::make_pair(6u, 2u)) return "Windows Server 2012";
    if (version == std::make_pair(6u, 3u)) return "Windows Server 2012 R2";
    if (f.major == 10) {
      // The long-term releases; the semi-annual ones between them have no year.
      const std::pair<std::uint32_t, const char*> releases[] = {
          {14393, "Windows Server 2016"}, {17763, "Windows Server 2019"},
          {20348, "Windows Server 2022"}, {26100, "Windows Server 2025"}};
      for (const auto& [build, name] : releases) {
        if (f.build == build) return name;
      }
    }
    return "Windows Server";
  }
  if (version == std::make_pair(6u, 1u)) return "Windows 7";
  if (version == std::make_pair(6u, 2u)) return "Windows 8";
  if (version == std::make_pair(6u, 3u)) return "Windows 8.1";
  if (f.major == 10) return f.build >= 22000 ? "Windows 11" : "Windows 10";
  return "Windows";
}

// The product's name: the registry's, where it is right, else the family's.
// Windows 11 keeps "Windows 10" in its ProductName, so from build 22000 on a
// workstation's name says Windows 11; a server's always says Server.
inline std::string WindowsName(const WindowsFacts& facts) {
  std::string name = facts.productName;
  if (StartsWith(name, "Microsoft ")) name = name.substr(10);
  const std::string family = FamilyName(facts);
  if (name.empty()) return family;
  if (IsServer(facts)) {
    return name.find("Server") != std::string::npos ? name : family + " (its registry says " + facts.productName + ")";
  }
  if (family == "Windows 11" && StartsWith(name, "Windows 10")) return "Windows 11" + name.substr(10);
  return name;
}

// -- JSON -----------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at TEXT[at], 0 if there is none.
inline std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F)) {
    return 0;  // overlong, a surrogate, or past U+10FFFF
  }
  return length;
}

// A JSON string of TEXT, UTF-8 as far as it is: a byte that is no part of a
// well-formed sequence (a program's ANSI output) becomes U+FFFD.
inline std::string Json(const std::string& text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceAt(text, at);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out += text.substr(at, length);
        at += length - 1;
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      const char digits[] = "0123456789abcdef";
      out += "\\u00";
      out += digits[byte >> 4];
      out += digits[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string Json(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) out += (out.size() > 1 ? ", " : "") + Json(text);
  return out + "]";
}

}  // namespace kit
