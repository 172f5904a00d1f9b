// Writable data with an initial value: a section of its own in the file.
#include <windows.h>
static volatile DWORD Status = 7;
extern "C" [[noreturn]] void WINAPI Entry() { ExitProcess(Status); }
