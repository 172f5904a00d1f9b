// The smallest GUI program: its start-to-end time under a parent is the cost
// of one process start, the yardstick for the launcher's own overhead.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
