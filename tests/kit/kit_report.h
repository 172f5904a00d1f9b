#pragma once
// What kit-report decides from text: gtest's console output and XML
// report, the filter for a second run, the name of the Windows it
// runs on, and JSON strings. No Windows calls here, so that the unit tests
// (kit_report_test.cpp) check each of these on its own.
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
inline std::optional<std::string> CaseRunningAtEnd(const std::string& console) {
  std::optional<std::string> running;
  const std::string run = "[ RUN      ] ";
  for (const std::string& line : Lines(console)) {
    if (StartsWith(line, run)) {
      running = line.substr(run.size());
      continue;
    }
    for (const char* end : {"[       OK ] ", "[  FAILED  ] ", "[  SKIPPED ] "}) {
      const std::string head = end;
      if (running && StartsWith(line, head + *running) &&
          (line.size() == head.size() + running->size() || line[head.size() + running->size()] == ' ')) {
        running.reset();
      }
    }
  }
  return running;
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
inline std::optional<std::vector<CaseResult>> ParseGtestXml(const std::string& xml) {
  if (xml.find("<testsuites") == std::string::npos || xml.find("</testsuites>") == std::string::npos) {
    return std::nullopt;
  }
  std::vector<CaseResult> cases;
  for (std::size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) {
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
      const std::size_t found = body.find(std::string("<") + element);
      if (found == std::string::npos) return std::string();
      std::string text = Unescaped(Attribute(body.substr(found, body.find('>', found) - found), "message"));
      return text;
    };
    if (body.find("<failure") != std::string::npos) {
      result.verdict = Verdict::Failed;
      const std::string text = message("failure");
      result.detail = text.substr(0, text.find('\n'));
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

inline bool IsServer(const WindowsFacts& facts) {
  if (facts.productType != 0) return facts.productType != 1;
  return StartsWith(facts.installationType, "Server");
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

// A JSON string of UTF-8 text.
inline std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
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
