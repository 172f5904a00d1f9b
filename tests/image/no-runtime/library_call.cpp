// A search the C library does: string_view::find calls memchr.
#include <windows.h>

#include <string_view>
extern "C" [[noreturn]] void WINAPI Entry() {
  const std::string_view line = GetCommandLineA();
  ExitProcess(line.find(' ') == std::string_view::npos);
}
