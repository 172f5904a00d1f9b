#pragma once

// The uninstaller and what it is told; the platform finds the program by its
// search rules from the first token, so no directory or quotes are added.
inline constexpr char UninstallCommandLine[] = "Dolvarkinetto.exe -appname Kivex";

static_assert(sizeof(UninstallCommandLine) == 33, "32 characters and the terminator");
