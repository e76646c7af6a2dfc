#pragma once
// The desktop program's start-up: the main window, hidden behind its tray icon, serving from the
// first moment; the event loop until the window ends; then the shutdown steps.

class CRelayvaneApp {
public:
    // True when there is a display to open windows on (an X or Wayland session, or a Qt platform
    // chosen explicitly).
    static bool DesktopAvailable();

    // Returns the process exit status.
    int InitInstance(int& argc, char** argv);
};
