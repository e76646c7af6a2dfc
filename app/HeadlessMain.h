#pragma once
// The program without windows: logs to standard output, runs, and waits for the requests of
// StopSignals.h. Stop: stop when running and return 0. Reload: stop when running, then run again,
// so that an edited settings file takes effect.

#include <iosfwd>

// Returns the process exit status. A note, when given, is logged once after start-up.
int RunHeadless(const char* pNote = nullptr);
// The same with the log written to `out` (the Windows service's log file).
int RunHeadless(std::ostream& out, const char* pNote);
