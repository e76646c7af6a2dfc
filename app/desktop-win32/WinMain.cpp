// The desktop program on Windows.
#include "app/desktop-win32/RelayvaneApp.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, PWSTR, int)
{
    CRelayvaneApp app;
    return app.InitInstance(hInstance);
}
