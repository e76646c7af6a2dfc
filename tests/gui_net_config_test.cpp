// The network dialog against real settings files: the grid, its in-place cell editor, the check
// on OK and the rows it writes.

#include "settings/dialogs/MessageBox.h"
#include "settings/dialogs/NetConfig.h"
#include "settings/Profile.h"
#include "tests/TestKit.h"
#include "tests/gui_kit.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace {

using guikit::Control;
using guikit::ModalScript;
using Row = std::array<QString, 3>;
using Rows = std::vector<Row>;

// A relative name: the test that puts a directory in its place depends on the scoped work
// directory being the current one.
constexpr const char* kFile = "Relayvane.ini";
const char* const kRefusal = "ControlID, DoorID, ListenPort should large than 0";

// The ports 5000 to 5003 differ from row to row, which lets a test tell which entries survive a
// deletion.
const std::string kFourEntries =
    "[network]\ncount=4\n"
    "CONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n"
    "CONTROLID1=1\nDOORID1=2\nLISTEN_PORT1=5001\n"
    "CONTROLID2=2\nDOORID2=1\nLISTEN_PORT2=5002\n"
    "CONTROLID3=3\nDOORID3=1\nLISTEN_PORT3=5003\n";

QTableWidget& Grid(const CNetConfig& dlg) { return *Control<QTableWidget>(dlg, CNetConfig::IDC_LIST); }

// Reads the items of the grid, not the editor over them, so text still being typed shows up only
// once it is committed. Every row needs an item in each of the three columns, because item() gives
// null for a cell without one.
Rows Cells(const CNetConfig& dlg)
{
    const QTableWidget& grid = Grid(dlg);
    Rows rows;
    for (int r = 0; r < grid.rowCount(); ++r) {
        rows.push_back({grid.item(r, 0)->text(), grid.item(r, 1)->text(), grid.item(r, 2)->text()});
    }
    return rows;
}

// The cell editor while one is shown (an ended one may linger hidden until deleted).
QLineEdit* Editor(const CNetConfig& dlg)
{
    const auto edits = Grid(dlg).findChildren<QLineEdit*>();
    for (QLineEdit* edit : edits) {
        if (ControlId(edit) == CNetConfig::IDC_CELL_EDIT && edit->isVisible()) {
            return edit;
        }
    }
    return nullptr;
}

void ClickAt(QTableWidget& grid, QPoint pos) { guikit::MouseClick(*grid.viewport(), pos); }

void ClickCell(QTableWidget& grid, int row, int column)
{
    ClickAt(grid, grid.visualRect(grid.model()->index(row, column)).center());
}

// Leaves the editor open with the new text in it; the cell itself changes when a later click
// commits it. An empty text types nothing after the Backspace, so the editor ends up empty. If no
// editor opens, the ASSERT leaves this helper only and the caller runs on.
void EditCell(CNetConfig& dlg, int row, int column, const QString& text)
{
    ClickCell(Grid(dlg), row, column);
    QLineEdit* edit = Editor(dlg);
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// Adds the row to the selection without clearing it, so two calls select two rows. Going through
// the selection model also avoids the cell editor that a mouse click would open.
void SelectRow(QTableWidget& grid, int row)
{
    grid.selectionModel()->select(grid.model()->index(row, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Opens the dialog, hands it to act, and records the rows it shows before act ran.
Rows OpenAndAct(CNetConfig& dlg, const std::function<void(CNetConfig&)>& act)
{
    Rows shown;
    EXPECT_TRUE(guikit::OpenModal(dlg, [&](CNetConfig& d) {
        shown = Cells(d);
        act(d);
    }));
    return shown;
}

TEST(NetConfig, ShowsTheRouteEntriesOfTheFile)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Rows expected;
    };
    // A default stands in for a missing key only: with count=2 and keys for entry 0 alone, row 1
    // shows three texts of -1, while the present but empty DOORID0 stays empty. 007 and 80x come
    // through unchanged, so loading must not turn the values into numbers. With count=0 the keys
    // of entry 0 are ignored.
    const Case cases[] = {
        {"no file", std::nullopt, {}},
        {"entry 1 missing", "[network]\ncount=2\nCONTROLID0=7\nDOORID0=2\nLISTEN_PORT0=5000\n",
         {{"7", "2", "5000"}, {"-1", "-1", "-1"}}},
        {"texts as stored", "[network]\ncount=1\nCONTROLID0=007\nDOORID0=\nLISTEN_PORT0=80x\n",
         {{"007", "", "80x"}}},
        {"keys beyond count", "[network]\ncount=0\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        guikit::WriteSettings(dir, c.file);
        CNetConfig dlg;
        const Rows shown = OpenAndAct(dlg, [](CNetConfig& d) { guikit::Click(d, IDCANCEL); });
        EXPECT_EQ(shown, c.expected);
    }
}

TEST(NetConfig, GridHasThreeEvenCentredColumnsAndSelectsWholeRows)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, kFourEntries);
    CNetConfig dlg;
    OpenAndAct(dlg, [](CNetConfig& d) {
        QTableWidget& grid = Grid(d);
        const QStringList headers = {"CONTROLID", "DOORID", "LISTEN_PORT"};
        // Whole-number division: a contents width of 302 gives three columns of 100 and leaves 2
        // pixels over.
        const int width = grid.contentsRect().width() / 3;
        for (int column = 0; column < 3; ++column) {
            EXPECT_EQ(grid.horizontalHeaderItem(column)->text(), headers[column]);
            EXPECT_EQ(grid.columnWidth(column), width);
            EXPECT_EQ(grid.item(0, column)->textAlignment(), Qt::AlignCenter);
        }
        EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(grid.selectionMode(), QAbstractItemView::ExtendedSelection);
        EXPECT_TRUE(grid.showGrid());
        EXPECT_FALSE(Control<QPushButton>(d, IDOK)->isDefault());
        guikit::Click(d, IDCANCEL);
    });
}

TEST(NetConfig, OkRefusesRowsWithACellBelowOne)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::function<void(CNetConfig&)> edit;
    };
    const auto nothing = [](CNetConfig&) {};
    // Each case reaches the refusal another way: -1 from missing keys, -1 from a fresh row, a
    // plain 0, a text that is empty in the file, and one emptied by hand.
    const Case cases[] = {
        {"entry 1 missing", "[network]\ncount=2\nCONTROLID0=7\nDOORID0=2\nLISTEN_PORT0=5000\n", nothing},
        {"a new row left at -1", std::nullopt, [](CNetConfig& d) { guikit::Click(d, CNetConfig::IDC_ADD); }},
        {"a cell of 0", "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=0\n", nothing},
        {"an empty cell", "[network]\ncount=1\nCONTROLID0=1\nDOORID0=\nLISTEN_PORT0=5000\n", nothing},
        {"an edited cell emptied", kFourEntries,
         [](CNetConfig& d) {
             EditCell(d, 3, 2, "");
             // Opens an editor on another cell so that the emptied one is committed before the
             // rows are recorded; otherwise beforeOk would still hold 5003 in row 3.
             ClickCell(Grid(d), 0, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        guikit::WriteSettings(dir, c.file);
        const std::string before = dir.ReadFile(kFile);
        CNetConfig dlg;
        Rows beforeOk;
        Rows afterBox;
        QString message;
        ModalScript script;
        // The dialog appears twice in the script because the refusal leaves it open: the first
        // step presses OK, the second reads and dismisses the box raised by that press, and the
        // third records the rows again and cancels.
        script
            .Then<CNetConfig>([&](CNetConfig& d) {
                c.edit(d);
                beforeOk = Cells(d);
                guikit::Click(d, IDOK);
            })
            .Then<QMessageBox>([&](QMessageBox& box) {
                message = box.text();
                box.button(QMessageBox::Ok)->click();
            })
            .Then<CNetConfig>([&](CNetConfig& d) {
                afterBox = Cells(d);
                guikit::Click(d, IDCANCEL);
            });
        ASSERT_TRUE(script.Run([&] { dlg.DoModal(); })) << script.Failure();
        EXPECT_EQ(message, kRefusal);
        EXPECT_EQ(afterBox, beforeOk);
        EXPECT_EQ(dir.ReadFile(kFile), before);
    }
}

TEST(NetConfig, OkWritesCountThenEveryRowAsTyped)
{
    testkit::ScopedWorkDir dir;
    CNetConfig dlg;
    int result = -1;
    ModalScript script;
    script.Then<CNetConfig>([&](CNetConfig& d) {
        guikit::Click(d, CNetConfig::IDC_ADD);
        guikit::Click(d, CNetConfig::IDC_ADD);
        // Values that a conversion would damage or a range check would stop: leading zeros, a
        // number too large for 32 bits and one above 65535, the highest port. All have to reach
        // the file as typed.
        const Row typed[] = {{"007", "1", "5000"}, {"12", "99999999999", "70000"}};
        for (int r = 0; r < 2; ++r) {
            for (int column = 0; column < 3; ++column) {
                // Each click on the next cell commits the one before; the sixth cell has no
                // successor and needs the click below the rows.
                EditCell(d, r, column, typed[r][column]);
            }
        }
        ClickAt(Grid(d), {5, Grid(d).viewport()->height() - 5});  // below the rows: commits
        guikit::Click(d, IDOK);
    });
    ASSERT_TRUE(script.Run([&] { result = dlg.DoModal(); })) << script.Failure();
    EXPECT_EQ(result, QDialog::Accepted);

    const std::string file = dir.ReadFile(kFile);
    const char* const lines[] = {"count=2\n",        "CONTROLID0=007\n", "DOORID0=1\n",
                                 "LISTEN_PORT0=5000\n", "CONTROLID1=12\n",  "DOORID1=99999999999\n",
                                 "LISTEN_PORT1=70000\n"};
    std::size_t previous = 0;
    for (const char* line : lines) {
        // Searches from the start rather than from previous, so that a line in the wrong place is
        // reported as out of order and not as missing.
        const std::size_t at = file.find(line);
        ASSERT_NE(at, std::string::npos) << line << " in\n" << file;
        EXPECT_GE(at, previous) << line << " out of order in\n" << file;
        previous = at;
    }
}

TEST(NetConfig, OkWithoutRowsWritesOnlyTheCount)
{
    testkit::ScopedWorkDir dir;
    CNetConfig dlg;
    OpenAndAct(dlg, [](CNetConfig& d) { guikit::Click(d, IDOK); });
    // The default of -5 tells a stored 0 from a missing key.
    EXPECT_EQ(profile::GetInt("network", "count", -5), 0);
    EXPECT_EQ(dir.ReadFile(kFile).find("CONTROLID"), std::string::npos);
}

TEST(NetConfig, ASaveThatFailsKeepsTheDialogOpenAndSaysWhy)
{
    testkit::ScopedWorkDir dir;
    std::filesystem::create_directory(kFile);  // no file can be written where the settings go
    CNetConfig dlg;
    const auto box = guikit::BoxAfterOk(dlg, [](CNetConfig& d) { guikit::Click(d, IDOK); });
    ASSERT_TRUE(box);
    // The reason is taken from strerror rather than spelled out, because its wording belongs to
    // the C library and can differ between systems.
    EXPECT_EQ(box->text, "The settings could not be saved to ./Relayvane.ini: " + QString::fromUtf8(std::strerror(EISDIR)));
    EXPECT_EQ(box->caption, ProgramName());
    EXPECT_TRUE(box->plain);
}

TEST(NetConfig, SavingTwoRowsOverFourLeavesTheKeysOfTheOthers)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, kFourEntries);
    CNetConfig dlg;
    OpenAndAct(dlg, [](CNetConfig& d) {
        for (int i = 0; i < 2; ++i) {
            // Index 2 both times: removing the row with port 5002 moves the one with 5003 up from
            // index 3 to 2, where the second pass removes it.
            SelectRow(Grid(d), 2);
            guikit::Click(d, CNetConfig::IDC_DELETE);
        }
        // The editor is still open when OK is clicked; the button takes the focus, which commits
        // 6001 before the rows are saved.
        EditCell(d, 1, 2, "6001");
        guikit::Click(d, IDOK);
    });
    EXPECT_EQ(profile::GetInt("network", "count", 0), 2);
    EXPECT_EQ(profile::GetString("network", "LISTEN_PORT0", ""), "5000");
    EXPECT_EQ(profile::GetString("network", "LISTEN_PORT1", ""), "6001");
    // Saving rewrites count and entries 0 and 1 but removes nothing, so the old keys of entries 2
    // and 3 stay in the file and only count=2 keeps them out of the grid.
    EXPECT_EQ(profile::GetString("network", "CONTROLID2", ""), "2");
    EXPECT_EQ(profile::GetString("network", "LISTEN_PORT3", ""), "5003");

    // The next opening shows the two saved rows only.
    const Rows shown = OpenAndAct(dlg, [](CNetConfig& d) { guikit::Click(d, IDCANCEL); });
    EXPECT_EQ(shown, (Rows{{"1", "1", "5000"}, {"1", "2", "6001"}}));
}

TEST(NetConfig, DeleteRemovesTheFirstSelectedRowOnly)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, kFourEntries);
    CNetConfig dlg;
    Rows afterNone;
    Rows afterTwo;
    OpenAndAct(dlg, [&](CNetConfig& d) {
        guikit::Click(d, CNetConfig::IDC_DELETE);
        afterNone = Cells(d);
        SelectRow(Grid(d), 0);
        SelectRow(Grid(d), 2);
        // Rows 0 and 2 are selected, yet one press takes only row 0; the row with port 5002 stays
        // and moves up to index 1.
        guikit::Click(d, CNetConfig::IDC_DELETE);
        afterTwo = Cells(d);
        guikit::Click(d, IDCANCEL);
    });
    EXPECT_EQ(afterNone.size(), 4u);
    EXPECT_EQ(afterTwo, (Rows{{"1", "2", "5001"}, {"2", "1", "5002"}, {"3", "1", "5003"}}));
}

TEST(NetConfig, CellEditorCommitsOnEveryClickElsewhere)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, kFourEntries);
    CNetConfig dlg;
    OpenAndAct(dlg, [](CNetConfig& d) {
        QTableWidget& grid = Grid(d);
        ClickCell(grid, 0, 0);
        QLineEdit* first = Editor(d);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->text(), "1");
        EXPECT_EQ(first->cursorPosition(), 1);
        EXPECT_FALSE(first->hasSelectedText());
        QTest::keyClicks(first, "2x");  // digits only
        EXPECT_EQ(first->text(), "12");

        ClickCell(grid, 1, 2);
        EXPECT_EQ(grid.item(0, 0)->text(), "12");
        QLineEdit* second = Editor(d);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(second, first);
        EXPECT_EQ(second->text(), "5001");
        EXPECT_EQ(second->cursorPosition(), 4);
        EXPECT_FALSE(second->hasSelectedText());
        EXPECT_TRUE(second->hasFocus());
        const QRect cell = grid.visualRect(grid.model()->index(1, 2));
        // The editor sits one pixel inside the cell, so in a column 100 wide it is 98 wide. Its
        // geometry is relative to its parent and the cell's to the viewport; the two agree only if
        // both use the same origin.
        EXPECT_EQ(second->geometry(),
                  QRect(cell.left() + 1, cell.top() + 1, grid.columnWidth(2) - 2, cell.height() - 2));

        // Clicking the cell under edit keeps the same editor.
        ClickCell(grid, 1, 2);
        EXPECT_EQ(Editor(d), second);

        // Below the last row: committed, and no new editor.
        QTest::keyClicks(second, "9");
        ClickAt(grid, {5, grid.viewport()->height() - 5});
        // This is 5001 with the 9 behind it: the second click on the same cell changed neither the
        // text nor the cursor position.
        EXPECT_EQ(grid.item(1, 2)->text(), "50019");
        EXPECT_EQ(Editor(d), nullptr);

        // A button takes the focus from the editor, which commits too.
        ClickCell(grid, 3, 1);
        QTest::keyClicks(Editor(d), "4");
        guikit::Click(d, CNetConfig::IDC_ADD);
        EXPECT_EQ(grid.item(3, 1)->text(), "14");
        EXPECT_EQ(Editor(d), nullptr);
        EXPECT_EQ(grid.rowCount(), 5);
        guikit::Click(d, IDCANCEL);
    });
}

TEST(NetConfig, ANewRowsCellTakesOnlyTheDigitsTyped)
{
    testkit::ScopedWorkDir dir;
    CNetConfig dlg;
    QString opened;
    QString typed;
    QString pasted;
    OpenAndAct(dlg, [&](CNetConfig& d) {
        guikit::Click(d, CNetConfig::IDC_ADD);
        ClickCell(Grid(d), 0, 0);
        QLineEdit* edit = Editor(d);
        ASSERT_NE(edit, nullptr);
        // The -1 of a new row contains a sign that pasting cannot bring in; the filter works on
        // input, not on text already there.
        opened = edit->text();
        QTest::keyClicks(edit, "ab+ 9");
        typed = edit->text();
        QApplication::clipboard()->setText(QStringLiteral("x7 -y"));
        // Pasting is filtered like typing: of the clipboard text only the 7 is kept and goes
        // behind -19, while the minus sign is dropped.
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        pasted = edit->text();
        ClickCell(Grid(d), 0, 1);
        EXPECT_EQ(Grid(d).item(0, 0)->text(), "-197");
        guikit::Click(d, IDCANCEL);
    });
    EXPECT_EQ(opened, "-1");
    EXPECT_EQ(typed, "-19");
    EXPECT_EQ(pasted, "-197");
}

TEST(NetConfig, ReturnInTheEditorIsOkWithTheCellsAsTheyWere)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, kFourEntries);
    CNetConfig dlg;
    OpenAndAct(dlg, [](CNetConfig& d) {
        EditCell(d, 0, 2, "6000");
        // Nothing commits the typed 6000 here, as a button taking the focus would; the dialog
        // accepts and saves the cell's old 5000.
        QTest::keyClick(Editor(d), Qt::Key_Return);
    });
    EXPECT_EQ(profile::GetString("network", "LISTEN_PORT0", ""), "5000");
    EXPECT_EQ(profile::GetInt("network", "count", 0), 4);
}

TEST(NetConfig, AnEditLeftOpenByEscapeDoesNotReachTheNextOpening)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, kFourEntries);
    CNetConfig dlg;
    OpenAndAct(dlg, [](CNetConfig& d) {
        EditCell(d, 0, 0, "77");
        // Ends the dialog with 77 still uncommitted. The same dlg is opened again below, as a
        // fresh object could not carry the edit over.
        QTest::keyClick(Editor(d), Qt::Key_Escape);
    });
    Rows afterClick;
    bool editorOnSecondRow = false;
    OpenAndAct(dlg, [&](CNetConfig& d) {
        ClickCell(Grid(d), 1, 0);
        afterClick = Cells(d);
        editorOnSecondRow = Editor(d) != nullptr && Editor(d)->text() == "1";
        guikit::Click(d, IDCANCEL);
    });
    EXPECT_EQ(afterClick[0], (Row{"1", "1", "5000"}));
    EXPECT_TRUE(editorOnSecondRow);
    EXPECT_EQ(dir.ReadFile(kFile), kFourEntries);
}

} // namespace
