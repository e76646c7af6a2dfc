#pragma once
// The main window: Run and Stop, the two configuration dialogs, Clear Logs, the optional About
// button and the "Log" tab; it lives hidden behind a notification-area icon. Every way out of
// it runs the shutdown steps: stop when running, then remove the icon.

#include "app/RunController.h"
#include "app/desktop/RuntimeLog.h"
#include "settings/dialogs/DBConfig.h"
#include "settings/dialogs/NetConfig.h"

#include <QDialog>
#include <QIcon>
#include <QSystemTrayIcon>

class QPushButton;
class QTabWidget;

class CRelayvaneDlg : public QDialog {
    Q_OBJECT

public:
    enum {
        IDC_RUN = 1000,
        IDC_STOP = 1001,
        IDC_DB_CONFIG = 1002,
        IDC_NET_CONFIG = 1003,
        IDC_TAB = 1004,
        IDC_CLEAR_LOGS = 1005,
        IDC_ABOUT = 1006,
        IDM_ABOUTBOX = 0x10,
    };

    // bTrayAvailable: whether the desktop shows notification-area icons. Without them the window
    // is the only way in, so minimising keeps it on the taskbar instead of hiding it.
    explicit CRelayvaneDlg(bool bTrayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
                           QWidget* parent = nullptr);
    ~CRelayvaneDlg() override;

    // The window's initialisation: log tab, About button, title, tray icon, "Start up complete"
    // and Run.
    void OnInitDialog();

    // The shutdown steps; done once, whichever way out comes first.
    void Shutdown();
    void done(int result) override;

    CRuntimeLog& LogWindow() { return m_logWnd; }
    const CRunController& RunController() const { return m_runController; }
    QSystemTrayIcon& TrayIcon() { return *m_tray; }
    bool TrayAvailable() const { return m_bTrayAvailable; }

    // The window-menu command: the about box for IDM_ABOUTBOX.
    void OnSysCommand(int nID);

protected:
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnRun();
    void OnStop();
    void OnDBConfig();
    void OnNetConfig();
    void OnClearLogs();
    void OnAbout();
    void AddTrayIcon();
    void OnTrayNotify(QSystemTrayIcon::ActivationReason reason);
    QPushButton* AddButton(const char* text, int id, int x);

    QIcon m_hIcon;
    QTabWidget* m_tab;
    // The log window outlives the run controller, which logs to it until its Stop returns.
    CRuntimeLog m_logWnd;
    CRunController m_runController{&m_logWnd};
    CNetConfig m_dlgNet{this};
    CDBConfig m_dlgDB{this};
    QPushButton* m_btnRun;
    QPushButton* m_btnStop;
    QPushButton* m_btnAbout;
    QSystemTrayIcon* m_tray;
    const bool m_bTrayAvailable;
    bool m_bShutDown = false;
};
