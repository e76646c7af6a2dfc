// The main window: its template, the display settings, Run and Stop, Clear Logs, minimise and
// the tray icon, the about box, and every way out running the shutdown steps.

#include "app/desktop/AboutDlg.h"
#include "app/desktop/RelayvaneDlg.h"
#include "tests/TestKit.h"
#include "tests/gui_kit.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

using testkit::Connects;
using guikit::Control;
using guikit::ModalScript;
using guikit::WaitFor;

// Drives CRelayvaneDlg in process with a working relay behind it, checking its layout, buttons,
// log, tray icon and shutdown. OnInitDialog is called directly and tries to start the relay from
// Relayvane.ini, so the working directory and its file have to be ready first. With
// RunnableSettings the relay serves on a free port, which Connects probes; with no file the start
// fails and the window settles as stopped, a state that several tests use as their base. Log lines
// arrive through the event loop, so tests wait for them with Logged, while button and listener
// states are checked at once.
constexpr const char* kFile = "Relayvane.ini";

// Settings under which Run succeeds: a SQLite file (created on opening) and one route.
std::string RunnableSettings(int port)
{
    // count=1 makes index 0 the only route. The port comes from the caller, so each test can
    // listen on one that is free.
    return "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" + std::to_string(port) +
           "\n[database]\ndbtype=1\ndbname=att.db\nscan_interval=1\n";
}

QStringList Texts(const CRuntimeLog& log)
{
    QStringList texts;
    for (int i = 0; i < log.LineCount(); ++i) {
        // Drops the 11-character prefix of each line, so that tests compare the message alone.
        texts << log.Line(i).mid(11);
    }
    return texts;
}

bool Logged(CRuntimeLog& log, const QString& text)
{
    // Matches a whole message, not a part of one, and keeps events running while it waits, since
    // posted lines would not reach the list otherwise.
    return WaitFor([&] { return Texts(log).contains(text); });
}

bool Running(const CRelayvaneDlg& dlg)
{
    const bool run = Control<QPushButton>(dlg, CRelayvaneDlg::IDC_RUN)->isEnabled();
    const bool stop = Control<QPushButton>(dlg, CRelayvaneDlg::IDC_STOP)->isEnabled();
    // Every call also checks that exactly one of the two buttons is enabled and that Stop agrees
    // with the controller, so the tests that ask for the state check this too.
    EXPECT_NE(run, stop) << "Run and Stop are enabled alike";
    EXPECT_EQ(stop, dlg.RunController().IsRunning());
    return stop;
}

TEST(MainWindow, FollowsItsTemplate)
{
    testkit::ScopedWorkDir dir;
    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    // Converts dialog units with the window's own font, so the expected pixels hold whatever font
    // the machine has.
    const CDialogUnits du(dlg.font());
    EXPECT_EQ(dlg.size(), du.Size(512, 288));
    struct Button {
        int id;
        const char* text;
        int x;
    };
    // Ids are written as numbers, which pins their values as well as the layout. The columns step
    // by 53 units up to Net Config and by 54 after it (166, 220, 274), so x cannot be worked out
    // from the position in the row.
    const Button buttons[] = {{1000, "Run", 7},         {1001, "Stop", 60},
                              {1002, "DB Config", 113}, {1003, "Net Config", 166},
                              {1005, "Clear Logs", 220}, {1006, "About", 274}};
    for (const Button& b : buttons) {
        SCOPED_TRACE(b.text);
        auto* button = Control<QPushButton>(dlg, b.id);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), b.text);
        EXPECT_EQ(button->geometry(), du.Rect(b.x, 7, 51, 21));
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
    auto* tab = Control<QTabWidget>(dlg, CRelayvaneDlg::IDC_TAB);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->geometry(), du.Rect(7, 35, 498, 246));
    ASSERT_EQ(tab->count(), 1);
    EXPECT_EQ(tab->tabText(0), "Log");
    EXPECT_EQ(tab->focusPolicy(), Qt::NoFocus);

    // The log window lies over the tab's page: 4 pixels in, below the label, down to the bottom.
    const QRect log = dlg.LogWindow().geometry();
    EXPECT_EQ(dlg.LogWindow().parentWidget(), tab);
    EXPECT_EQ(log.left(), 4);
    EXPECT_EQ(log.top(), tab->tabBar()->tabRect(0).height() + 4);
    // 4 pixels are left free on each side, hence 8 in all.
    EXPECT_EQ(log.width(), tab->width() - 8);
    EXPECT_EQ(log.bottom(), tab->rect().bottom());

    // Resizing moves nothing.
    dlg.resize(dlg.width() + 200, dlg.height() + 100);
    EXPECT_EQ(Control<QPushButton>(dlg, 1005)->geometry(), du.Rect(220, 7, 51, 21));
    EXPECT_EQ(tab->geometry(), du.Rect(7, 35, 498, 246));
    EXPECT_EQ(dlg.LogWindow().geometry(), log);
}

TEST(MainWindow, TakesTitleAndAboutButtonFromTheDisplaySection)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        QString title;
        bool about;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "Varnel Dovevar", false},
        {"about 1", "[display]\nabout=1\ntitle=Gate relay\n", "Gate relay", true},
        {"about 0", "[display]\nabout=0\n", "Varnel Dovevar", false},
        {"title of 300", "[display]\ntitle=" + std::string(300, 't') + "\n", QString(259, QLatin1Char('t')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        guikit::WriteSettings(dir, c.file);
        CRelayvaneDlg dlg;
        dlg.OnInitDialog();
        // isVisible is false for any child of a hidden window, so without this the "about 1" row
        // would fail and the others would prove nothing.
        dlg.show();
        EXPECT_EQ(dlg.windowTitle(), c.title);
        EXPECT_EQ(Control<QPushButton>(dlg, CRelayvaneDlg::IDC_ABOUT)->isVisible(), c.about);
    }
}

TEST(MainWindow, StartsServingAndStopsAndRunsOnTheButtons)
{
    testkit::ScopedWorkDir dir;
    const int port = testkit::FreePort();
    dir.WriteFile(kFile, RunnableSettings(port));
    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    EXPECT_TRUE(Running(dlg));
    EXPECT_TRUE(dlg.TrayIcon().isVisible());
    EXPECT_EQ(dlg.TrayIcon().toolTip(), "Relayvane");
    EXPECT_FALSE(dlg.TrayIcon().icon().isNull());
    // Waits for the database line, which comes after the first one, so the list is not empty when
    // front() is read.
    ASSERT_TRUE(Logged(dlg.LogWindow(), "connect to database successed"));
    EXPECT_EQ(Texts(dlg.LogWindow()).front(), "Start up complete");
    EXPECT_TRUE(Connects(port));

    // Once the window is shown, Click sends real mouse events through it; while it is hidden,
    // Click only calls the button's click().
    dlg.show();
    guikit::Click(dlg, CRelayvaneDlg::IDC_STOP);
    EXPECT_FALSE(Running(dlg));
    // Checked with no wait: the listener has to be closed by the time the click returns.
    EXPECT_FALSE(Connects(port));
    EXPECT_TRUE(Logged(dlg.LogWindow(), "TCP server stop succeed"));

    guikit::Click(dlg, CRelayvaneDlg::IDC_RUN);
    EXPECT_TRUE(Running(dlg));
    EXPECT_TRUE(Connects(port));
}

TEST(MainWindow, AFailedStartFallsBackToStopped)
{
    testkit::ScopedWorkDir dir;  // no file: SQL Server without a connection text
    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    EXPECT_FALSE(Running(dlg));
    // This line ends the stop that follows a failed start, so the list read next holds the whole
    // sequence.
    ASSERT_TRUE(Logged(dlg.LogWindow(), "TCP server stop succeed"));
    const QStringList texts = Texts(dlg.LogWindow());
    EXPECT_EQ(texts.front(), "Start up complete");
    EXPECT_LT(texts.indexOf("Configuration of database cannot be empty"), texts.indexOf("Stoping TCP server"));
}

TEST(MainWindow, ClearLogsEmptiesTheListAndLinesStartAgainAtTheTop)
{
    testkit::ScopedWorkDir dir;
    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    // Lets the lines of the failed start arrive first; one that came after the clearing would
    // spoil the counts below.
    ASSERT_TRUE(Logged(dlg.LogWindow(), "TCP server stop succeed"));
    guikit::Click(dlg, CRelayvaneDlg::IDC_CLEAR_LOGS);
    ASSERT_TRUE(WaitFor([&] { return dlg.LogWindow().LineCount() == 0; }));
    PostLog(&dlg.LogWindow(), "after clear");
    ASSERT_TRUE(WaitFor([&] { return dlg.LogWindow().LineCount() == 1; }));
    EXPECT_EQ(Texts(dlg.LogWindow()), QStringList{"after clear"});
}

TEST(MainWindow, MinimiseHidesAndTheTrayIconBringsItBack)
{
    testkit::ScopedWorkDir dir;
    // The argument says whether there is a notification area; the next test passes false.
    CRelayvaneDlg dlg(true);
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    ASSERT_TRUE(Logged(dlg.LogWindow(), "TCP server stop succeed"));
    // Taken once the start and stop lines are in, so the later comparison shows that hiding and
    // restoring neither lost nor added lines.
    const int lines = dlg.LogWindow().LineCount();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));

    dlg.showMinimized();
    ASSERT_TRUE(WaitFor([&] { return !dlg.isVisible(); }));
    EXPECT_TRUE(dlg.TrayIcon().isVisible());

    // Only a click brings it back.
    emit dlg.TrayIcon().activated(QSystemTrayIcon::Context);
    emit dlg.TrayIcon().activated(QSystemTrayIcon::MiddleClick);
    // Gives a queued reaction the chance to run before the window is found still hidden.
    QApplication::processEvents();
    EXPECT_FALSE(dlg.isVisible());

    emit dlg.TrayIcon().activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(WaitFor([&] { return dlg.isVisible() && dlg.windowHandle()->isExposed(); }));
    EXPECT_FALSE(dlg.isMinimized());
    // (The offscreen platform keeps a hidden window as the focus window, so activation is seen
    // there only as the window system's focus window.)
    EXPECT_EQ(QGuiApplication::focusWindow(), dlg.windowHandle());
    EXPECT_EQ(dlg.LogWindow().LineCount(), lines);

    // While shown, a click only activates it.
    emit dlg.TrayIcon().activated(QSystemTrayIcon::Trigger);
    QApplication::processEvents();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(dlg.isMinimized());
}

TEST(MainWindow, WithoutANotificationAreaMinimiseKeepsTheWindowReachable)
{
    testkit::ScopedWorkDir dir;
    CRelayvaneDlg dlg(false);
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.showMinimized();
    ASSERT_TRUE(WaitFor([&] { return dlg.isMinimized(); }));
    // Another round of events, so that a late hide would show. Qt counts a minimised window as
    // visible, so both checks below can hold together.
    QApplication::processEvents();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.isMinimized());
}

TEST(MainWindow, MaximiseLeavesTheWindowAsItWas)
{
    testkit::ScopedWorkDir dir;
    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
    // The missing hint only takes the button away; this stands for a maximise request that comes
    // another way, which the window has to undo.
    dlg.showMaximized();
    ASSERT_TRUE(WaitFor([&] { return !dlg.isMaximized(); }));
    EXPECT_TRUE(dlg.isVisible());
}

TEST(MainWindow, EveryWayOutStopsTheRelayBeforeTheWindowEnds)
{
    struct Case {
        const char* name;
        std::function<void(CRelayvaneDlg&)> leave;
    };
    const Case cases[] = {
        {"close box", [](CRelayvaneDlg& d) { d.close(); }},
        {"Escape", [](CRelayvaneDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"accept", [](CRelayvaneDlg& d) { d.accept(); }},
        {"Return on a button", [](CRelayvaneDlg& d) {
             // The variable holds the DB Config button. Return is expected to leave the window
             // open, so reject() is this row's way out.
             auto* stop = Control<QPushButton>(d, CRelayvaneDlg::IDC_DB_CONFIG);
             stop->setFocus();
             QTest::keyClick(stop, Qt::Key_Return);  // presses nothing: no default button
             d.reject();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        const int port = testkit::FreePort();
        dir.WriteFile(kFile, RunnableSettings(port));
        CRelayvaneDlg dlg;
        // Expected to count exactly one signal, so a way out that finishes the dialog twice fails.
        QSignalSpy finished(&dlg, &QDialog::finished);
        // What the relay had logged when the window ended, and whether the tray icon was gone.
        QStringList loggedAtEnd;
        // Starts as true, so the check fails if the finished handler never runs.
        bool trayShownAtEnd = true;
        QObject::connect(&dlg, &QDialog::finished, [&] {
            // Delivers the log lines already posted, from inside the finished signal. Lines posted
            // after this moment are left out, which is what proves that the stop came before the
            // end.
            QCoreApplication::sendPostedEvents(&dlg.LogWindow());
            loggedAtEnd = Texts(dlg.LogWindow());
            trayShownAtEnd = dlg.TrayIcon().isVisible();
        });
        dlg.OnInitDialog();
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        // Without a relay that runs and listens at this point, the checks after leaving would pass
        // for nothing.
        ASSERT_TRUE(Running(dlg));
        ASSERT_TRUE(Connects(port));

        c.leave(dlg);
        // Stop has returned by the time the window ends: the listener is closed already.
        EXPECT_EQ(finished.count(), 1);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_FALSE(dlg.RunController().IsRunning());
        EXPECT_FALSE(dlg.TrayIcon().isVisible());
        EXPECT_FALSE(Connects(port));
        // The server's stop lines were posted before the window ended.
        EXPECT_TRUE(loggedAtEnd.contains("Stoping TCP server"));
        EXPECT_TRUE(loggedAtEnd.contains("TCP server stop succeed"));
        EXPECT_FALSE(trayShownAtEnd);
    }
}

TEST(MainWindow, ClosingWhileStoppedStopsNothing)
{
    testkit::ScopedWorkDir dir;
    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(Logged(dlg.LogWindow(), "TCP server stop succeed"));
    dlg.close();
    EXPECT_FALSE(dlg.TrayIcon().isVisible());
    QApplication::processEvents();
    // The one line comes from the failed start. A second would mean that closing had stopped a
    // relay that was not running.
    EXPECT_EQ(Texts(dlg.LogWindow()).count("Stoping TCP server"), 1);
}

TEST(MainWindow, ContextMenuOffersTheAboutBox)
{
    testkit::ScopedWorkDir dir;
    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QString item;
    bool aboutOpened = false;
    ModalScript script;
    script
        .Then<QMenu>([&](QMenu& menu) {
            item = menu.actions().value(0)->text();
            QTest::keyClick(&menu, Qt::Key_A);  // the item's mnemonic
        })
        .Then<CAboutDlg>([&](CAboutDlg& about) {
            aboutOpened = about.windowTitle() == "About";
            about.reject();
        });
    // The menu and the about box both have to run inside sendEvent: if it returned before the two
    // steps had run, Run would report a failure.
    ASSERT_TRUE(script.Run([&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 300), dlg.mapToGlobal(QPoint(20, 300)));
        QApplication::sendEvent(&dlg, &event);
    })) << script.Failure();
    // The &A in this caption is the mnemonic that the A key in the first step relies on.
    EXPECT_EQ(item, QString::fromUtf8("关于 Relayvane(&A)..."));
    EXPECT_TRUE(aboutOpened);
}

} // namespace
