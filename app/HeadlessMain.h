#pragma once
// The program without windows: logs to standard output, runs, and waits for signals.

// Returns the process exit status.
int RunHeadless();
