// A variable initialised by code that must run before the entry.
#include <windows.h>
static DWORD Status = GetCurrentProcessId();
extern "C" [[noreturn]] void WINAPI Entry() { ExitProcess(Status); }
