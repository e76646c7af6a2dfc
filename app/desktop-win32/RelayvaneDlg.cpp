#include "app/desktop-win32/RelayvaneDlg.h"

#include "app/desktop-win32/AboutDlg.h"
#include "app/desktop-win32/WindowText.h"
#include "app/desktop-win32/resource.h"
#include "base/LogTexts.h"
#include "base/WideText.h"
#include "settings/rules/MainWindowRules.h"

#include <shellapi.h>

#include <cwchar>

namespace {

HICON LoadProgramIcon(HINSTANCE hInstance, int metricX, int metricY)
{
    return static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                         GetSystemMetrics(metricX), GetSystemMetrics(metricY), LR_DEFAULTCOLOR));
}

NOTIFYICONDATAW TrayIconRecord(HWND owner)
{
    NOTIFYICONDATAW record{};
    record.cbSize = sizeof(record);
    record.hWnd = owner;
    record.uID = IDR_MAINFRAME;
    return record;
}

} // namespace

CRelayvaneDlg::CRelayvaneDlg(HINSTANCE hInstance)
    : CDialogWindow(hInstance, IDD_RELAYVANE_DIALOG),
      m_hIcon(LoadProgramIcon(hInstance, SM_CXICON, SM_CYICON)),
      m_hSmallIcon(LoadProgramIcon(hInstance, SM_CXSMICON, SM_CYSMICON)),
      // Sent to every top-level window when the shell (re)starts: the icon is added again.
      m_nTaskbarCreated(RegisterWindowMessageW(L"TaskbarCreated")),
      m_logWnd(hInstance),
      m_dlgNet(hInstance),
      m_dlgDB(hInstance)
{
    m_runController.SetStateObserver([this](bool running) {
        EnableWindow(GetDlgItem(Window(), IDC_RUN), !running);
        EnableWindow(GetDlgItem(Window(), IDC_STOP), running);
    });
}

CRelayvaneDlg::~CRelayvaneDlg()
{
    Shutdown();
    if (Window() != nullptr) {
        DestroyWindow(Window());
    }
    DestroyIcon(m_hIcon);
    DestroyIcon(m_hSmallIcon);
}

INT_PTR CRelayvaneDlg::DialogProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        OnCommand(LOWORD(wParam));
        return TRUE;
    case WM_SYSCOMMAND:
        return OnSysCommand(static_cast<UINT>(wParam)) ? Result(0) : FALSE;
    case WM_PAINT:
        if (IsIconic(Window())) {
            OnPaint();
            return TRUE;
        }
        return FALSE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_TRAY_NOTIFY:
        OnTrayNotify(lParam);
        return Result(1);
    case WM_QUERYENDSESSION:
        return Result(TRUE);
    case WM_ENDSESSION:
        // Logging off or shutting down ends the process after this: the shutdown steps run now.
        if (wParam != FALSE) {
            Shutdown();
        }
        return Result(0);
    case WM_DESTROY:
        Shutdown();
        return FALSE;
    default:
        if (message == m_nTaskbarCreated && m_nTaskbarCreated != 0 && m_bTrayIconAdded) {
            AddTrayIcon();
            return TRUE;
        }
        return FALSE;
    }
}

BOOL CRelayvaneDlg::OnInitDialog()
{
    // The window menu's about item, when the string is there.
    wchar_t about[128] = {};
    if (LoadStringW(m_hInstance, IDS_ABOUTBOX, about, static_cast<int>(std::size(about))) > 0) {
        if (HMENU menu = GetSystemMenu(Window(), FALSE)) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    SendMessageW(Window(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(Window(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));

    const HWND tab = GetDlgItem(Window(), IDC_TAB);
    std::wstring label = Utf8ToWide(mainwindow::kLogTab);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = label.data();
    SendMessageW(tab, TCM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    m_logWnd.Create(tab);
    PlaceLogWindow();

    if (!mainwindow::ShowsAboutButton()) {
        ShowWindow(GetDlgItem(Window(), IDC_ABOUT), SW_HIDE);
    }
    SetControlText(Window(), mainwindow::Title());

    AddTrayIcon();
    m_bTrayIconAdded = true;

    PostLog(&m_logWnd, logtext::kStartUpComplete);
    m_runController.Run();
    return TRUE;
}

void CRelayvaneDlg::PlaceLogWindow()
{
    // Inside the tab control, below the tab's label; no margin at the bottom.
    const HWND tab = GetDlgItem(Window(), IDC_TAB);
    RECT rc{};
    RECT item{};
    GetClientRect(tab, &rc);
    SendMessageW(tab, TCM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&item));
    const int top = rc.top + (item.bottom - item.top) + 4;
    MoveWindow(m_logWnd.Window(), rc.left + 4, top, rc.right - rc.left - 8, rc.bottom - top, TRUE);
    ShowWindow(m_logWnd.Window(), SW_SHOWNORMAL);
}

void CRelayvaneDlg::OnCommand(UINT nID)
{
    switch (nID) {
    case IDC_RUN:
        m_runController.Run();
        break;
    case IDC_STOP:
        m_runController.Stop();
        break;
    case IDC_DB_CONFIG:
        m_dlgDB.DoModal(Window());
        break;
    case IDC_NET_CONFIG:
        m_dlgNet.DoModal(Window());
        break;
    case IDC_CLEAR_LOGS:
        m_logWnd.ClearLog();
        break;
    case IDC_ABOUT:
        OnAbout();
        break;
    case IDCANCEL:
        // Escape, the close box, Close in the window menu.
        Shutdown();
        break;
    case IDOK:
        // Return on a control that is no button: no default button, so it presses nothing (and
        // never leaves the loop without the shutdown steps).
        break;
    default:
        break;
    }
}

bool CRelayvaneDlg::OnSysCommand(UINT nID)
{
    switch (nID & 0xFFF0) {
    case IDM_ABOUTBOX:
        OnAbout();
        return true;
    case SC_MAXIMIZE:
        ShowWindow(Window(), SW_SHOW);  // in its current size and place
        return true;
    case SC_MINIMIZE:
        ShowWindow(Window(), SW_HIDE);  // off the taskbar; the tray icon brings it back
        return true;
    default:
        return false;
    }
}

void CRelayvaneDlg::OnPaint()
{
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(Window(), &paint);
    SendMessageW(Window(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT rect{};
    GetClientRect(Window(), &rect);
    const int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(Window(), &paint);
}

void CRelayvaneDlg::OnTrayNotify(LPARAM lParam)
{
    if (LOWORD(lParam) != WM_LBUTTONDOWN) {
        return;
    }
    ShowWindow(Window(), IsIconic(Window()) ? SW_RESTORE : SW_SHOWNORMAL);
    SetForegroundWindow(Window());
}

void CRelayvaneDlg::OnAbout()
{
    CAboutDlg about(m_hInstance);
    about.DoModal(Window());
}

void CRelayvaneDlg::AddTrayIcon()
{
    NOTIFYICONDATAW record = TrayIconRecord(Window());
    record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record.uCallbackMessage = WM_TRAY_NOTIFY;
    record.hIcon = m_hSmallIcon;
    wcsncpy(record.szTip, Utf8ToWide(mainwindow::kTrayTip).c_str(), std::size(record.szTip) - 1);
    Shell_NotifyIconW(NIM_ADD, &record);
}

void CRelayvaneDlg::RemoveTrayIcon()
{
    NOTIFYICONDATAW record = TrayIconRecord(Window());
    Shell_NotifyIconW(NIM_DELETE, &record);
}

void CRelayvaneDlg::Shutdown()
{
    if (m_bShutDown) {
        return;
    }
    m_bShutDown = true;
    if (m_runController.IsRunning()) {
        m_runController.Stop();
    }
    if (m_bTrayIconAdded) {
        RemoveTrayIcon();
        m_bTrayIconAdded = false;
    }
}
