#pragma once

#include <windows.h>

// Runs commandLine, a zero-terminated string (null counts as empty), as a
// child process (shown normally, in this process's current directory and
// environment, inheriting no handles) and waits for it to end, without limit. Returns true with the child's exit status stored in
// exitStatus; returns false, leaving exitStatus untouched, when the child
// could not be created, the wait failed or the status could not be read.
bool RunAndWait(const char* commandLine, DWORD& exitStatus);
