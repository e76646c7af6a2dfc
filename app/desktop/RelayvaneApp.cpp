#include "app/desktop/RelayvaneApp.h"

#include "app/desktop/ProgramIcon.h"
#include "app/desktop/RelayvaneDlg.h"
#include "app/desktop/SignalQuit.h"

#include <QApplication>

#include <cstdlib>

bool CRelayvaneApp::DesktopAvailable()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

int CRelayvaneApp::InitInstance(int& argc, char** argv)
{
    QApplication app(argc, argv);
    // The window is hidden most of the time; only its own shutdown steps end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(ProgramIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("relayvane"));

    CRelayvaneDlg dlg;
    QObject::connect(&dlg, &QDialog::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    // A logout or a kill ends the program the way the close box does.
    CSignalQuit quitOnSignal([&dlg] { dlg.reject(); });

    dlg.OnInitDialog();
    // Without a notification area the hidden window could never be reached.
    if (!dlg.TrayAvailable()) {
        dlg.show();
    }
    QApplication::exec();
    dlg.Shutdown();
    return 0;
}
