// The control: needs nothing but kernel32, so it links.
#include <windows.h>
extern "C" [[noreturn]] void WINAPI Entry() { ExitProcess(0); }
