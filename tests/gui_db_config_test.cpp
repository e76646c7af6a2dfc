// The database dialog against real settings files: what it shows, what it refuses, what it writes.

#include "settings/dialogs/DBConfig.h"
#include "settings/dialogs/MessageBox.h"
#include "settings/Profile.h"
#include "tests/TestKit.h"
#include "tests/gui_kit.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

using guikit::Control;
using guikit::ModalScript;

// Runs CDBConfig in its own modal loop against a Relayvane.ini in a fresh working directory, then
// checks the controls, the message boxes and the text left in the file. Fill and Shown are the two
// ends of most scripts: one sets the three controls, the other reads them back. Script steps run
// while DoModal blocks, so results leave them through locals captured by reference, and the last
// step has to close the dialog. The file name is relative, so the ScopedWorkDir comes before
// anything that touches the settings.
constexpr const char* kFile = "Relayvane.ini";
// Longer than the 259 characters that the dialog shows and the settings layer returns, so one
// value tests both the cut on reading and the full text on writing.
const std::string kText300(300, 'c');

struct Fields {
    QString dbType;
    QString dbName;
    QString interval;
};

// Reads the widgets, not the dialog's stored values. Each id must name a control of the type asked
// for, because Control gives null otherwise.
Fields Shown(const CDBConfig& dlg)
{
    return {Control<QComboBox>(dlg, CDBConfig::IDC_DBTYPE)->currentText(),
            Control<QLineEdit>(dlg, CDBConfig::IDC_DBNAME)->text(),
            Control<QLineEdit>(dlg, CDBConfig::IDC_SCAN_INTERVAL)->text()};
}

void Fill(CDBConfig& dlg, const Fields& fields)
{
    Control<QComboBox>(dlg, CDBConfig::IDC_DBTYPE)->setCurrentText(fields.dbType);
    Control<QLineEdit>(dlg, CDBConfig::IDC_DBNAME)->setText(fields.dbName);
    Control<QLineEdit>(dlg, CDBConfig::IDC_SCAN_INTERVAL)->setText(fields.interval);
}

// Opens the dialog, records what it shows, and cancels.
Fields ShownOnOpening(CDBConfig& dlg)
{
    Fields shown;
    // EXPECT, since gtest's ASSERT macros need a function returning void. If the dialog never
    // opens, the returned fields are empty.
    EXPECT_TRUE(guikit::OpenModal(dlg, [&](CDBConfig& d) {
        shown = Shown(d);
        guikit::Click(d, IDCANCEL);
    }));
    return shown;
}

TEST(DBConfig, ShowsTheFileAtEachOpening)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Fields expected;
    };
    // A missing key shows its default: SQLSERVER, an empty name, 5 seconds. Both dbtype 1 and
    // dbtype 2 show as SQLITE.
    const Case cases[] = {
        {"no file", std::nullopt, {"SQLSERVER", "", "5"}},
        {"sql server", "[database]\ndbtype=0\ndbname=DSN=events\nscan_interval=12\n",
         {"SQLSERVER", "DSN=events", "12"}},
        {"dbtype 2", "[database]\ndbtype=2\ndbname=att.db\n", {"SQLITE", "att.db", "5"}},
        {"300 characters", "[database]\ndbtype=1\ndbname=" + kText300 + "\n",
         {"SQLITE", QString(259, QLatin1Char('c')), "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        guikit::WriteSettings(dir, c.file);
        CDBConfig dlg;
        const Fields shown = ShownOnOpening(dlg);
        EXPECT_EQ(shown.dbType, c.expected.dbType);
        EXPECT_EQ(shown.dbName, c.expected.dbName);
        EXPECT_EQ(shown.interval, c.expected.interval);
    }
}

TEST(DBConfig, RefusesWithOneMessageAndWritesNothing)
{
    const QString prompt = QStringLiteral("Enter the scan interval as a whole number of seconds.");
    struct Case {
        const char* name;
        Fields typed;
        QString message;
    };
    const Case cases[] = {
        {"interval 0", {"SQLITE", "att.db", "0"}, "Scan interval should be larger than 0"},
        {"interval 0 and empty text: only the first check speaks", {"SQLITE", "", "0"},
         "Scan interval should be larger than 0"},
        {"empty connection", {"SQLSERVER", "", "5"}, "DataBase configuration could not be empty"},
        {"interval emptied", {"SQLITE", "att.db", ""}, prompt},
        {"interval beyond 32 bits", {"SQLITE", "att.db", "99999999999"}, prompt},
        // Longer than the relay reads it.
        {"300 characters", {"SQLITE", QString::fromStdString(kText300), "5"},
         "DataBase configuration could not be longer than 259 characters"},
    };
    const std::string before = "[database]\ndbtype=1\ndbname=old.db\nscan_interval=7\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        dir.WriteFile(kFile, before);
        CDBConfig dlg;
        QString message;
        QString caption;
        bool plainBox = false;
        Fields afterBox;
        QWidget* focusAfterBox = nullptr;
        ModalScript script;
        script
            .Then<CDBConfig>([&](CDBConfig& d) {
                Fill(d, c.typed);
                guikit::Click(d, IDOK);
            })
            .Then<QMessageBox>([&](QMessageBox& box) {
                message = box.text();
                caption = box.windowTitle();
                plainBox = box.icon() == QMessageBox::NoIcon && box.buttons().size() == 1 &&
                           box.standardButtons() == QMessageBox::Ok;
                box.button(QMessageBox::Ok)->click();
            })
            // Only one box, and the dialog is still open with what was typed.
            .Then<CDBConfig>([&](CDBConfig& d) {
                afterBox = Shown(d);
                focusAfterBox = d.focusWidget();
                guikit::Click(d, IDCANCEL);
            });
        ASSERT_TRUE(script.Run([&] { dlg.DoModal(); })) << script.Failure();
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(caption, ProgramName());
        EXPECT_TRUE(plainBox);
        EXPECT_EQ(afterBox.dbName, c.typed.dbName);
        EXPECT_EQ(afterBox.interval, c.typed.interval);
        if (c.message == prompt) {
            EXPECT_EQ(focusAfterBox, Control<QLineEdit>(dlg, CDBConfig::IDC_SCAN_INTERVAL));
        }
        EXPECT_EQ(dir.ReadFile(kFile), before);
    }
}

TEST(DBConfig, OkWritesTypeNameAndIntervalInThatOrder)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Fields typed;  // an empty dbType keeps what the dialog showed
        std::string dbtype;
        std::string dbname;    // as written
        std::string readBack;  // as the settings layer reads it back
    };
    const Case cases[] = {
        {"new file, sql server", std::nullopt, {"SQLSERVER", "DSN=events;UID=relay", "10"}, "0",
         "DSN=events;UID=relay", "DSN=events;UID=relay"},
        {"dbtype 2 is saved as 1", "[database]\ndbtype=2\ndbname=att.db\nscan_interval=3\n",
         {"", "att.db", "3"}, "1", "att.db", "att.db"},
        // The profile form drops blanks around a value when it is read.
        {"text of spaces passes as typed", std::nullopt, {"SQLITE", "   ", "1"}, "1", "   ", ""},
        {"259 characters are written and read back whole", std::nullopt,
         {"SQLITE", QString(259, QLatin1Char('c')), "5"}, "1", std::string(259, 'c'), std::string(259, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        guikit::WriteSettings(dir, c.file);
        CDBConfig dlg;
        int result = -1;
        ModalScript script;
        script.Then<CDBConfig>([&](CDBConfig& d) {
            Fields typed = c.typed;
            if (typed.dbType.isEmpty()) {
                typed.dbType = Shown(d).dbType;
            }
            Fill(d, typed);
            guikit::Click(d, IDOK);
        });
        ASSERT_TRUE(script.Run([&] { result = dlg.DoModal(); })) << script.Failure();
        EXPECT_EQ(result, QDialog::Accepted);

        const std::string file = dir.ReadFile(kFile);
        const auto type = file.find("dbtype=" + c.dbtype + "\n");
        const auto name = file.find("dbname=" + c.dbname + "\n");
        const auto interval = file.find("scan_interval=" + c.typed.interval.toStdString() + "\n");
        ASSERT_NE(type, std::string::npos) << file;
        ASSERT_NE(name, std::string::npos) << file;
        ASSERT_NE(interval, std::string::npos) << file;
        if (!c.file) {  // keys added to a new file show the order of the writes
            EXPECT_LT(type, name);
            EXPECT_LT(name, interval);
        }
        EXPECT_EQ(profile::GetString("database", "dbname", ""), c.readBack);
    }
}

TEST(DBConfig, ASaveThatFailsKeepsTheDialogOpenAndSaysWhy)
{
    testkit::ScopedWorkDir dir;
    // A directory in the file's place makes opening for writing fail with EISDIR, even for root,
    // which permission bits would not stop.
    std::filesystem::create_directory(kFile);  // no file can be written where the settings go
    CDBConfig dlg;
    // BoxAfterOk ends by cancelling the dialog, so getting a box back also proves that the dialog
    // stayed open after the failure.
    const auto box = guikit::BoxAfterOk(dlg, [](CDBConfig& d) {
        Fill(d, {"SQLITE", "att.db", "5"});
        guikit::Click(d, IDOK);
    });
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "The settings could not be saved to ./Relayvane.ini: " + QString::fromUtf8(std::strerror(EISDIR)));
    EXPECT_EQ(box->caption, ProgramName());
    EXPECT_TRUE(box->plain);
}

TEST(DBConfig, ReturnIsOkAndTheIntervalTakesDigitsOnly)
{
    testkit::ScopedWorkDir dir;
    CDBConfig dlg;
    QString typedInterval;
    ModalScript script;
    script.Then<CDBConfig>([&](CDBConfig& d) {
        auto* interval = Control<QLineEdit>(d, CDBConfig::IDC_SCAN_INTERVAL);
        interval->clear();
        QTest::keyClicks(interval, "a1-2 b");
        typedInterval = interval->text();
        auto* name = Control<QLineEdit>(d, CDBConfig::IDC_DBNAME);
        name->setFocus();
        QTest::keyClicks(name, "att.db");
        // No button is clicked in this script, so Accepted can only come from this key.
        QTest::keyClick(name, Qt::Key_Return);
    });
    int result = -1;
    ASSERT_TRUE(script.Run([&] { result = dlg.DoModal(); })) << script.Failure();
    EXPECT_EQ(typedInterval, "12");
    EXPECT_EQ(result, QDialog::Accepted);
    // The fallback here is 0 and the dialog's own default is 5, so 12 must have been typed and
    // saved.
    EXPECT_EQ(profile::GetInt("database", "scan_interval", 0), 12);
    EXPECT_EQ(profile::GetString("database", "dbname", ""), "att.db");
}

TEST(DBConfig, ANegativeIntervalFromTheFileTakesOnlyTheDigitsTyped)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, "[database]\ndbtype=1\ndbname=att.db\nscan_interval=-5\n");
    CDBConfig dlg;
    QString opened;
    QString typed;
    QString pasted;
    ASSERT_TRUE(guikit::OpenModal(dlg, [&](CDBConfig& d) {
        auto* interval = Control<QLineEdit>(d, CDBConfig::IDC_SCAN_INTERVAL);
        opened = interval->text();
        interval->setFocus();
        // Moves the cursor to the end and drops any selection, so the typed 3 follows "-5" and
        // does not replace it.
        interval->end(false);
        QTest::keyClicks(interval, "x+ 3.");
        typed = interval->text();
        // Only the 1 of this text goes in, turning "-53" into "-531".
        QApplication::clipboard()->setText(QStringLiteral("a 1-"));
        QTest::keyClick(interval, Qt::Key_V, Qt::ControlModifier);
        pasted = interval->text();
        guikit::Click(d, IDCANCEL);
    }));
    EXPECT_EQ(opened, "-5");
    EXPECT_EQ(typed, "-53");
    EXPECT_EQ(pasted, "-531");
}

TEST(DBConfig, CancelKeepsTheFileAndTheNextOpeningForgetsTheEdits)
{
    testkit::ScopedWorkDir dir;
    const std::string before = "[database]\ndbtype=1\ndbname=att.db\nscan_interval=9\n";
    dir.WriteFile(kFile, before);
    CDBConfig dlg;
    ModalScript script;
    script.Then<CDBConfig>([&](CDBConfig& d) {
        Fill(d, {"SQLSERVER", "DSN=other", "30"});
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    ASSERT_TRUE(script.Run([&] { dlg.DoModal(); })) << script.Failure();
    EXPECT_EQ(dir.ReadFile(kFile), before);

    // The same dialog object is opened again, so edits kept in its widgets or members would show
    // here in place of the file's values.
    const Fields shown = ShownOnOpening(dlg);
    EXPECT_EQ(shown.dbType, "SQLITE");
    EXPECT_EQ(shown.dbName, "att.db");
    EXPECT_EQ(shown.interval, "9");
}

} // namespace
