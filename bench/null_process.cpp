// The emptiest possible process: no runtime, an entry that only ends the
// process. Its start-to-end time under a parent is the floor for any process
// start, the yardstick for the launcher's own cost.
#include <windows.h>

extern "C" [[noreturn]] void WINAPI NullEntry() { ExitProcess(0); }
