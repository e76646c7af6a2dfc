#pragma once
// The desktop program's entry, for main().

// True when there is a display to open windows on (an X or Wayland session, or a Qt platform
// chosen explicitly).
bool DesktopAvailable();

// Runs the desktop program; returns the process exit status.
int RunDesktop(int argc, char** argv);
