#pragma once
// The program without windows: logs to standard output, runs, and waits for signals.
// SIGINT, SIGTERM: stop when running and return 0. SIGHUP: stop when running, then run again, so
// that an edited settings file takes effect.

// Returns the process exit status.
int RunHeadless();
