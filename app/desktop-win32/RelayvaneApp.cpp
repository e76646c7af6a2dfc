#include "app/desktop-win32/RelayvaneApp.h"

#include "app/desktop-win32/RelayvaneDlg.h"

#include <commctrl.h>

int CRelayvaneApp::InitInstance(HINSTANCE hInstance)
{
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    // Restarted by the system after a crash, a hang or an update that needed it.
    RegisterApplicationRestart(nullptr, 0);

    CRelayvaneDlg dlg(hInstance);
    if (dlg.Create(nullptr) == nullptr) {
        return 1;
    }
    ShowWindow(dlg.Window(), SW_HIDE);

    MSG msg{};
    int status = 0;
    while (!dlg.Ended()) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // Asked to quit from outside the window: the shutdown steps all the same.
            status = static_cast<int>(msg.wParam);
            dlg.Shutdown();
            break;
        }
        if (got < 0) {
            dlg.Shutdown();
            status = 1;
            break;
        }
        if (!IsDialogMessageW(dlg.Window(), &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return status;
}
