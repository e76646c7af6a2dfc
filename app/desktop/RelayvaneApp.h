#pragma once
// The desktop program's start-up: the main window, hidden behind its tray icon, serving from the
// first moment; the event loop until the window ends; then the shutdown steps.

#include <QIcon>

// The program's icon (window, tray and desktop entry).
QIcon ProgramIcon();

class CRelayvaneApp {
public:
    // Returns the process exit status.
    int InitInstance(int& argc, char** argv);
};
