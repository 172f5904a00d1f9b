// A frame larger than a page: the compiler probes the stack through a helper.
#include <windows.h>
extern "C" [[noreturn]] void WINAPI Entry() {
  volatile char buffer[8192];
  buffer[0] = 1;
  ExitProcess(buffer[0]);
}
