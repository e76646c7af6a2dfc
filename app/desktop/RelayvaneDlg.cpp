#include "app/desktop/RelayvaneDlg.h"

#include "app/desktop/AboutDlg.h"
#include "app/desktop/ProgramIcon.h"
#include "base/LogTexts.h"
#include "settings/dialogs/DialogUnits.h"
#include "settings/rules/MainWindowRules.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

namespace {

// The window-menu item of the about box; shown in the window's context menu where the desktop
// keeps the window menu to itself.
QString AboutMenuText() { return QStringLiteral("关于 Relayvane(&A)..."); }

} // namespace

CRelayvaneDlg::CRelayvaneDlg(bool bTrayAvailable, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      m_hIcon(ProgramIcon()),
      m_bTrayAvailable(bTrayAvailable)
{
    // The font comes first: the dialog units here and in AddButton are computed from it.
    setFont(TemplateFont(9));
    const CDialogUnits du(font());
    resize(du.Size(512, 288));

    m_btnRun = AddButton("Run", IDC_RUN, 7);
    m_btnStop = AddButton("Stop", IDC_STOP, 60);
    // The observer hears only of changes, so the stopped state before the first run is set by
    // hand.
    m_btnStop->setEnabled(false);
    connect(m_btnRun, &QPushButton::clicked, this, &CRelayvaneDlg::OnRun);
    connect(m_btnStop, &QPushButton::clicked, this, &CRelayvaneDlg::OnStop);
    connect(AddButton("DB Config", IDC_DB_CONFIG, 113), &QPushButton::clicked, this,
            &CRelayvaneDlg::OnDBConfig);
    connect(AddButton("Net Config", IDC_NET_CONFIG, 166), &QPushButton::clicked, this,
            &CRelayvaneDlg::OnNetConfig);
    connect(AddButton("Clear Logs", IDC_CLEAR_LOGS, 220), &QPushButton::clicked, this,
            &CRelayvaneDlg::OnClearLogs);
    m_btnAbout = AddButton("About", IDC_ABOUT, 274);
    connect(m_btnAbout, &QPushButton::clicked, this, &CRelayvaneDlg::OnAbout);

    m_tab = new QTabWidget(this);
    SetControlId(m_tab, IDC_TAB);
    m_tab->setGeometry(du.Rect(7, 35, 498, 246));
    m_tab->setFocusPolicy(Qt::NoFocus);
    m_tab->tabBar()->setFocusPolicy(Qt::NoFocus);

    m_runController.SetStateObserver([this](bool running) {
        m_btnRun->setEnabled(!running);
        m_btnStop->setEnabled(running);
    });

    m_tray = new QSystemTrayIcon(m_hIcon, this);
}

// Runs while the buttons, the log and the controller still exist, so the observer can still update
// the buttons.
CRelayvaneDlg::~CRelayvaneDlg() { Shutdown(); }

QPushButton* CRelayvaneDlg::AddButton(const char* text, int id, int x)
{
    const CDialogUnits du(font());
    auto* button = new QPushButton(QString::fromLatin1(text), this);
    SetControlId(button, id);
    button->setGeometry(du.Rect(x, 7, 51, 21));
    // No default button: Return in the window presses nothing.
    button->setAutoDefault(false);
    return button;
}

void CRelayvaneDlg::OnInitDialog()
{
    setWindowIcon(m_hIcon);

    // The tab only carries its label; the log window lies over the tab's page, below the label.
    m_tab->addTab(new QWidget, QString::fromLatin1(mainwindow::kLogTab));
    m_logWnd.setParent(m_tab);
    const QRect rc = m_tab->rect();
    const QRect item = m_tab->tabBar()->tabRect(0);
    const int top = rc.top() + item.height() + 4;
    m_logWnd.setGeometry(rc.left() + 4, top, rc.width() - 8, rc.bottom() + 1 - top);
    m_logWnd.show();
    m_logWnd.raise();

    if (!mainwindow::ShowsAboutButton()) {
        m_btnAbout->hide();
    }
    setWindowTitle(QString::fromStdString(mainwindow::Title()));

    AddTrayIcon();

    PostLog(&m_logWnd, logtext::kStartUpComplete);
    OnRun();
}

void CRelayvaneDlg::OnRun() { m_runController.Run(); }

void CRelayvaneDlg::OnStop() { m_runController.Stop(); }

void CRelayvaneDlg::OnDBConfig() { m_dlgDB.DoModal(); }

void CRelayvaneDlg::OnNetConfig() { m_dlgNet.DoModal(); }

void CRelayvaneDlg::OnClearLogs() { m_logWnd.ClearLog(); }

void CRelayvaneDlg::OnAbout()
{
    CAboutDlg about(this);
    about.DoModal();
}

void CRelayvaneDlg::OnSysCommand(int nID)
{
    // The low four bits are ignored: 0x13 masks to 0x10 and still opens the about box.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        OnAbout();
    }
}

// The notification-area icon: its tip, the click that shows the window, and the icon itself.
void CRelayvaneDlg::AddTrayIcon()
{
    m_tray->setToolTip(QString::fromLatin1(mainwindow::kTrayTip));
    connect(m_tray, &QSystemTrayIcon::activated, this, &CRelayvaneDlg::OnTrayNotify);
    m_tray->show();
}

void CRelayvaneDlg::OnTrayNotify(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::Trigger) {
        return;
    }
    // Shows a hidden window and also clears a minimised or maximised state; the next two calls
    // bring it to the front and ask for the focus.
    showNormal();
    raise();
    activateWindow();
}

void CRelayvaneDlg::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) {
        return;
    }
    // Minimising hides the window (it stays reachable through the tray icon); maximising
    // leaves it as it was. Both are undone after the window manager has finished the change.
    if (isMinimized() && m_bTrayAvailable) {
        QMetaObject::invokeMethod(this, [this] {
            // Cleared before hiding, so the window is not left minimised while hidden. The state
            // change this causes comes back to changeEvent, where neither branch applies any more.
            setWindowState(windowState() & ~Qt::WindowMinimized);
            hide();
        }, Qt::QueuedConnection);
    } else if (isMaximized()) {
        QMetaObject::invokeMethod(this, [this] {
            setWindowState(windowState() & ~Qt::WindowMaximized);
        }, Qt::QueuedConnection);
    }
}

void CRelayvaneDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    const QAction* about = menu.addAction(AboutMenuText());
    // A menu dismissed without a choice returns null, which does not match the item.
    if (menu.exec(event->globalPos()) == about) {
        OnSysCommand(IDM_ABOUTBOX);
    }
}

void CRelayvaneDlg::Shutdown()
{
    if (m_bShutDown) {
        return;
    }
    // Set before the work starts, so a nested call returns at once.
    m_bShutDown = true;
    if (m_runController.IsRunning()) {
        m_runController.Stop();
    }
    m_tray->hide();
}

void CRelayvaneDlg::done(int result)
{
    // The run ends before the base class emits finished, the signal on which the application quits
    // its event loop.
    Shutdown();
    QDialog::done(result);
}
