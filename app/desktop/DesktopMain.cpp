/*
 * Looks for a display in three environment variables and passes the desktop run on to the
 * application object.
 */
#include "app/desktop/DesktopMain.h"

#include "app/desktop/RelayvaneApp.h"

#include <cstdlib>

bool DesktopAvailable()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        // A variable set to an empty value counts as unset.
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

int RunDesktop(int argc, char** argv)
{
    CRelayvaneApp app;
    return app.InitInstance(argc, argv);
}
