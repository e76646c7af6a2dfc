#pragma once
// The main window (template 102): Run and Stop, the two configuration dialogs, Clear Logs, the
// optional About button and the "Log" tab; it lives hidden behind a notification-area icon. Every
// way out of it runs the shutdown steps: stop when running, then remove the icon.

#include "app/RunController.h"
#include "app/desktop-win32/DBConfig.h"
#include "app/desktop-win32/DialogWindow.h"
#include "app/desktop-win32/NetConfig.h"
#include "app/desktop-win32/RuntimeLog.h"

// The tray icon's callback message.
inline constexpr UINT WM_TRAY_NOTIFY = WM_USER + 100;

// Create() makes the window, modeless and hidden; its initialisation already issues Run.
class CRelayvaneDlg : public CDialogWindow {
public:
    explicit CRelayvaneDlg(HINSTANCE hInstance);
    ~CRelayvaneDlg() override;

    // The shutdown steps; done once, whichever way out comes first.
    void Shutdown();
    // The shutdown steps have run: the message loop ends.
    bool Ended() const { return m_bShutDown; }

    CRuntimeLog& LogWindow() { return m_logWnd; }

protected:
    INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    BOOL OnInitDialog();
    void OnCommand(UINT nID);
    // True when the command was handled here; else the dialog manager's default.
    bool OnSysCommand(UINT nID);
    void OnPaint();
    void OnTrayNotify(LPARAM lParam);
    void OnAbout();
    void PlaceLogWindow();
    void AddTrayIcon();
    void RemoveTrayIcon();

    HICON m_hIcon;
    HICON m_hSmallIcon;
    UINT m_nTaskbarCreated;
    // The log window outlives the run controller, which logs to it until its Stop returns.
    CRuntimeLog m_logWnd;
    CRunController m_runController{&m_logWnd};
    CNetConfig m_dlgNet;
    CDBConfig m_dlgDB;
    bool m_bTrayIconAdded = false;
    bool m_bShutDown = false;
};
