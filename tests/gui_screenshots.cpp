// Writes pictures of the desktop program's windows, rendered by the real widgets, into the folder
// given as the only argument: the main window with log lines (and with its window menu), both
// configuration dialogs (the grid with a cell under edit) and the about box with a sample picture.

#include "app/desktop/AboutDlg.h"
#include "app/desktop/ProgramIcon.h"
#include "app/desktop/RelayvaneDlg.h"
#include "settings/dialogs/DBConfig.h"
#include "settings/dialogs/NetConfig.h"
#include "tests/AttendanceDb.h"
#include "tests/TestKit.h"
#include "tests/gui_kit.h"

#include <QApplication>
#include <QDir>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTableWidget>
#include <QTest>

#include <cstdio>

namespace {

using guikit::ModalScript;

constexpr int kTitleHeight = 30;
constexpr int kBorder = 1;

// The window's client area inside a plain title bar with its icon and caption, as a desktop's
// window manager would frame it (the offscreen platform draws no frames of its own).
QImage Framed(QWidget& window, const QImage& client)
{
    const qreal ratio = client.devicePixelRatio();
    const QSize clientSize = (QSizeF(client.size()) / ratio).toSize();
    QImage framed(QSize(clientSize.width() + 2 * kBorder, clientSize.height() + kTitleHeight + kBorder) * ratio,
                  QImage::Format_ARGB32_Premultiplied);
    framed.setDevicePixelRatio(ratio);
    framed.fill(Qt::transparent);
    QPainter painter(&framed);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outer(0, 0, clientSize.width() + 2 * kBorder, clientSize.height() + kTitleHeight + kBorder);
    QPainterPath frame;
    frame.addRoundedRect(outer, 6, 6);
    QLinearGradient title(0, 0, 0, kTitleHeight);
    title.setColorAt(0, QColor(0xf4, 0xf4, 0xf4));
    title.setColorAt(1, QColor(0xe2, 0xe2, 0xe2));
    painter.fillPath(frame, title);
    painter.setPen(QColor(0xa8, 0xa8, 0xa8));
    painter.drawPath(frame);

    const QIcon icon = window.windowIcon().isNull() ? ProgramIcon() : window.windowIcon();
    icon.paint(&painter, QRect(8, (kTitleHeight - 18) / 2, 18, 18));
    QFont font = QApplication::font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(0x30, 0x30, 0x30));
    painter.drawText(QRectF(32, 0, outer.width() - 80, kTitleHeight), Qt::AlignVCenter | Qt::AlignLeft,
                     window.windowTitle());
    // Close box.
    const QPointF close(outer.width() - 18, kTitleHeight / 2.0);
    painter.setPen(QPen(QColor(0x50, 0x50, 0x50), 1.6));
    painter.drawLine(close + QPointF(-4, -4), close + QPointF(4, 4));
    painter.drawLine(close + QPointF(-4, 4), close + QPointF(4, -4));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawImage(QPointF(kBorder, kTitleHeight), client);
    return framed;
}

bool Save(QWidget& window, const QImage& client, const QDir& folder, const char* name)
{
    const QString path = folder.filePath(QString::fromLatin1(name));
    const bool saved = Framed(window, client).save(path);
    std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "wrote" : "cannot write", qPrintable(path));
    return saved;
}

QImage Grab(QWidget& widget) { return widget.grab().toImage(); }

// Opens the dialog, lets prepare act on it, writes its picture and closes it.
template <class Dialog>
bool Capture(Dialog& dialog, const QDir& folder, const char* name,
             const std::type_identity_t<std::function<void(Dialog&)>>& prepare = {})
{
    bool saved = false;
    const bool opened = guikit::OpenModal(dialog, [&](Dialog& d) {
        if (prepare) {
            prepare(d);
        }
        saved = Save(d, Grab(d), folder, name);
        d.reject();
    });
    return opened && saved;
}

void WriteSettings(const testkit::ScopedWorkDir& dir, int firstPort)
{
    dir.WriteFile("Relayvane.ini",
                  "[display]\nabout=1\ntitle=Varnel Dovevar\n"
                  "[network]\ncount=3\n"
                  "CONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" + std::to_string(firstPort) + "\n"
                  "CONTROLID1=1\nDOORID1=2\nLISTEN_PORT1=" + std::to_string(firstPort) + "\n"
                  "CONTROLID2=2\nDOORID2=1\nLISTEN_PORT2=" + std::to_string(firstPort + 1) + "\n"
                  "[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=1\n");
}

// The attendance database the scanner watches: two gates, two employees, no punches yet.
void CreateAttendanceDb(testkit::AttendanceDb& db)
{
    db.CreateTables();
    db.AddDevice({1, 1, "Main gate", "192.168.1.21"});
    db.AddDevice({2, 1, "Warehouse", "192.168.1.22"});
    db.AddEmployee({501, "Ana Lima"});
    db.AddEmployee({502, "Wei Zhang"});
}

int QueryLines(const CRuntimeLog& log)
{
    int count = 0;
    for (int i = 0; i < log.LineCount(); ++i) {
        count += log.Line(i).contains(QStringLiteral("query result")) ? 1 : 0;
    }
    return count;
}

// A sample picture for the about box: the program's icon and name on a soft gradient.
void WriteAboutPicture()
{
    QImage picture(340, 170, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, 0, picture.height());
    background.setColorAt(0, QColor(0x2f, 0x80, 0xc9));
    background.setColorAt(1, QColor(0x1b, 0x4f, 0x8a));
    painter.fillRect(picture.rect(), background);
    ProgramIcon().paint(&painter, QRect(24, 45, 80, 80));
    painter.setPen(Qt::white);
    QFont font = QApplication::font();
    font.setPointSize(22);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(120, 50, 210, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Relayvane"));
    font.setPointSize(10);
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QRect(122, 92, 210, 40), Qt::AlignLeft | Qt::AlignTop,
                     QStringLiteral("Version " RELAYVANE_VERSION "\nEvents to every routed client"));
    painter.end();
    picture.save(QStringLiteral("about.bmp"), "BMP");
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setWindowIcon(ProgramIcon());
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QDir folder(QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[1])));
    QDir().mkpath(folder.path());

    testkit::ScopedWorkDir dir;
    const int port = testkit::FreePort();
    WriteSettings(dir, port);
    WriteAboutPicture();
    testkit::AttendanceDb db("attendance.db");
    CreateAttendanceDb(db);
    bool ok = true;

    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    ok = QTest::qWaitForWindowExposed(&dlg) && ok;
    // Punches written after the start reach the log as the scanner finds them.
    guikit::WaitFor([&] { return dlg.LogWindow().LineCount() >= 4; });
    db.AddPunches({{1, 1, 501, "2026-03-02 08:01:12"}, {2, 2, 502, "2026-03-02 08:03:40"}});
    db.AddPunches({{3, 1, 502, "2026-03-02 12:30:05"}, {4, 2, 501, "2026-03-02 12:31:19"}});
    ok = guikit::WaitFor([&] { return QueryLines(dlg.LogWindow()) == 4; }) && ok;
    QApplication::processEvents();
    ok = Save(dlg, Grab(dlg), folder, "main-window.png") && ok;

    // The window menu's item, offered in the window's context menu.
    QImage withMenu = Grab(dlg);
    ModalScript menuScript;
    menuScript.Then<QMenu>([&](QMenu& menu) {
        QPainter painter(&withMenu);
        const QImage popup = Grab(menu);
        const QRect at(dlg.mapFromGlobal(menu.pos()), menu.size());
        for (int spread = 1; spread <= 3; ++spread) {  // a soft shadow under the popup
            painter.fillRect(at.translated(spread, spread), QColor(0, 0, 0, 28));
        }
        painter.drawImage(at.topLeft(), popup);
        menu.close();
    });
    ok = menuScript.Run([&] {
        const QPoint at(60, 140);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, dlg.mapToGlobal(at));
        QApplication::sendEvent(&dlg, &event);
    }) && ok;
    ok = Save(dlg, withMenu, folder, "main-window-menu.png") && ok;

    CDBConfig dbConfig(&dlg);
    ok = Capture(dbConfig, folder, "db-config.png") && ok;

    CNetConfig netConfig(&dlg);
    ok = Capture(netConfig, folder, "net-config.png", [](CNetConfig& d) {
        // A few rows, one of them selected and a cell of another under edit.
        auto& grid = *guikit::Control<QTableWidget>(d, CNetConfig::IDC_LIST);
        guikit::MouseClick(*grid.viewport(), grid.visualRect(grid.model()->index(2, 2)).center());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QTest::keyClicks(QApplication::focusWidget(), "2");
    }) && ok;

    CAboutDlg about(&dlg);
    ok = Capture(about, folder, "about.png") && ok;

    dlg.Shutdown();
    return ok ? 0 : 1;
}
