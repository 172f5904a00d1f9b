// The qualification kit's report: run by run-tests.cmd once every test
// program has run, it writes REPORT\summary.txt and prints it.
//
//   kit-report KIT REPORT WORK NATIVE SETTINGS
//
// KIT is the unpacked kit (MANIFEST.txt: "SHA256  path" of every file in
// it), REPORT the report folder (runs.txt: "SETTING PROGRAM STATUS" a line,
// and SETTING-PROGRAM.xml, gtest's report of each run), WORK the runner's
// work folder (which must be gone by now), NATIVE the machine's architecture
// as cmd saw it and SETTINGS the settings that ran. The summary holds the
// Windows version and build, the architecture and the settings, the images'
// SHA-256 as read here (and whether the manifest agrees), each program's
// counts, every skipped case with its reason, and as its last line
// "N passed, N failed, N skipped". Its status is 0 only when nothing failed:
// a program that left no report, ended with a failure status, or a kit file
// whose hash is not the manifest's counts as a failure.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The file's SHA-256 in lower-case hex, through the platform's CryptoAPI;
// empty when it cannot be read.
std::string Sha256(const std::string& path) {
  const std::string bytes = ReadFile(path);
  if (bytes.empty() && !Exists(path)) return std::string();
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  std::string hex;
  if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    if (CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
      BYTE value[32];
      DWORD size = sizeof value;
      if (CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0) &&
          CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0) && size == sizeof value) {
        char digits[3];
        for (BYTE byte : value) {
          std::snprintf(digits, sizeof digits, "%02x", byte);
          hex += digits;
        }
      }
      CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
  }
  return hex;
}

std::string Attribute(const std::string& tag, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t begin = at + key.size();
  return tag.substr(begin, tag.find('"', begin) - begin);
}

std::string Unescaped(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#x0A;", "\n"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, std::string(entity).size(), character);
  }
  return text;
}

struct Counts {
  int passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> skips;   // "Suite.Case: reason"
  std::vector<std::string> failures;
};

// The cases of one gtest XML report: each <testcase> that ran passed,
// failed (it holds a <failure>) or was skipped (result="skipped").
bool CountReport(const std::string& xml, Counts& counts) {
  if (xml.find("<testsuites") == std::string::npos) return false;
  for (std::size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) {
    const std::size_t tagEnd = xml.find('>', at);
    if (tagEnd == std::string::npos) return false;
    const std::string tag = xml.substr(at, tagEnd - at + 1);
    const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    std::string body;
    if (!empty) {
      const std::size_t close = xml.find("</testcase>", tagEnd);
      if (close == std::string::npos) return false;
      body = xml.substr(tagEnd + 1, close - tagEnd - 1);
    }
    if (Attribute(tag, "status") == "notrun") continue;
    const std::string name = Attribute(tag, "classname") + "." + Attribute(tag, "name");
    if (body.find("<failure") != std::string::npos) {
      ++counts.failed;
      counts.failures.push_back(name);
    } else if (Attribute(tag, "result") == "skipped") {
      ++counts.skipped;
      const std::size_t skippedTag = body.find("<skipped");
      std::string reason = skippedTag == std::string::npos
                               ? std::string()
                               : Unescaped(Attribute(body.substr(skippedTag, body.find('>', skippedTag) - skippedTag), "message"));
      // gtest puts the file and line of the skip first, on a line of its own.
      if (reason.find('\n') != std::string::npos) reason = reason.substr(reason.find('\n') + 1);
      for (char& c : reason) c = c == '\n' ? ' ' : c;
      counts.skips.push_back(name + ": " + reason);
    } else {
      ++counts.passed;
    }
  }
  return true;
}

std::string WindowsVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (rtlGetVersion == nullptr || rtlGetVersion(&version) != 0) return "unknown";
  // The product's name and release as the registry gives them; RtlGetVersion
  // gives the true version, whatever compatibility mode says.
  auto value = [](const char* name) {
    char data[256] = {};
    DWORD size = sizeof data - 1;
    return RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_SZ,
                        nullptr, data, &size) == ERROR_SUCCESS
               ? std::string(data)
               : std::string();
  };
  DWORD revision = 0, size = sizeof revision;
  const bool hasRevision = RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "UBR",
                                        RRF_RT_REG_DWORD, nullptr, &revision, &size) == ERROR_SUCCESS;
  std::string line = value("ProductName");
  const std::string release = value("DisplayVersion").empty() ? value("CSDVersion") : value("DisplayVersion");
  if (!release.empty()) line += " " + release;
  line += (line.empty() ? "" : ", ") + std::string("version ") + std::to_string(version.dwMajorVersion) + "." +
          std::to_string(version.dwMinorVersion) + ", build " + std::to_string(version.dwBuildNumber);
  if (hasRevision) line += "." + std::to_string(revision);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: kit-report KIT REPORT WORK NATIVE SETTINGS\n");
    return 2;
  }
  const std::string kit = argv[1], report = argv[2], work = argv[3], native = argv[4], settings = argv[5];
  std::ostringstream out;
  out << "Kivex uninstall launcher: qualification on Windows\n";
  out << "Windows:       " << WindowsVersion() << "\n";
  out << "architecture:  " << native << "\n";
  out << "settings:      " << settings << "\n";

  // What failed besides cases: each makes the run fail.
  std::vector<std::string> problems;
  const std::vector<std::string> manifest = Lines(ReadFile(kit + "\\MANIFEST.txt"));
  if (manifest.empty()) problems.push_back("MANIFEST.txt is missing or empty");
  out << "images, their SHA-256 as read on this machine:\n";
  for (const std::string& line : manifest) {
    if (line[0] == '#') continue;
    const std::string expected = line.substr(0, 64), path = line.size() > 66 ? line.substr(66) : "";
    std::string windowsPath = path;
    for (char& c : windowsPath) c = c == '/' ? '\\' : c;
    const std::string actual = Sha256(kit + "\\" + windowsPath);
    if (actual != expected) {
      problems.push_back(path + ": its SHA-256 here is " + (actual.empty() ? "unreadable" : actual) +
                         ", the manifest's " + expected);
    }
    if (path.size() >= 18 && path.compare(path.size() - 18, 18, "KivexUninstall.exe") == 0) {
      out << "  " << actual << "  " << path << (actual == expected ? "" : "  (NOT the manifest's)") << "\n";
    }
  }

  Counts total;
  out << "programs:\n";
  const std::vector<std::string> runs = Lines(ReadFile(report + "\\runs.txt"));
  if (runs.empty()) problems.push_back("no program ran (runs.txt is missing)");
  for (const std::string& run : runs) {
    std::istringstream fields(run);
    std::string setting, program;
    int status = -1;
    fields >> setting >> program >> status;
    Counts counts;
    const std::string xml = ReadFile(report + "\\" + setting + "-" + program + ".xml");
    // A program that left no report, or failed without a failing case (it
    // crashed after writing it), counts as one failure more.
    const bool reported = !xml.empty() && CountReport(xml, counts);
    if (!reported || (status != 0 && counts.failed == 0)) {
      counts.failed += 1;
      problems.push_back(setting + " " + program + ": ended with status " + std::to_string(status) +
                         (reported ? ", though its report shows no failure" : " and left no report") + "; see " +
                         setting + "-" + program + ".log");
    }
    out << "  " << setting << " " << program << ": " << counts.passed << " passed, " << counts.failed
        << " failed, " << counts.skipped << " skipped (status " << status << ")\n";
    for (const std::string& name : counts.failures) total.failures.push_back(setting + " " + name);
    for (const std::string& skip : counts.skips) total.skips.push_back(setting + " " + skip);
    total.passed += counts.passed;
    total.failed += counts.failed;
    total.skipped += counts.skipped;
  }
  if (Exists(work)) problems.push_back("the work folder " + work + " could not be removed");
  for (const std::string& skip : total.skips) out << "skipped: " << skip << "\n";
  for (const std::string& name : total.failures) out << "failed:  " << name << "\n";
  for (const std::string& problem : problems) out << "FAILED: " << problem << "\n";
  out << total.passed << " passed, " << total.failed << " failed, " << total.skipped << " skipped\n";

  const std::string summary = out.str();
  std::ofstream(report + "\\summary.txt", std::ios::binary) << summary;
  std::fputs(summary.c_str(), stdout);
  return total.failed == 0 && problems.empty() ? 0 : 1;
}
