#pragma once
// The desktop program's start-up on Windows: the main window, hidden behind its tray icon,
// serving from the first moment; the message loop until the shutdown steps have run.

#include <windows.h>

class CRelayvaneApp {
public:
    // Returns the process exit status.
    int InitInstance(HINSTANCE hInstance);
};
