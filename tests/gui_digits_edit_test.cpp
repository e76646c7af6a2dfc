// The digits-only edit box: whatever way the user adds text, only the digits go in, while the
// text that the program put there stays and the editing commands keep working.

#include "settings/dialogs/DigitsEdit.h"
#include "tests/gui_kit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Feeds text to CDigitsEdit by the routes a user has (keys, clipboard, context menu, drop, input
// method) and compares what the box then holds. Each helper sends Qt events to an edit that the
// table test has already focused and set to "-1", a text with a sign that only the program can put
// there. This mixed text holds the digits 1 and 2, so whichever route brings it, "-1" becomes
// "-112".
const QString kMixed = QStringLiteral("a1 -2b+");

void TypeBeyondAscii(CDigitsEdit& edit)
{
    // The first two are decimal digits in Unicode, which QChar::isDigit accepts, so a filter must
    // test for 0 to 9 to keep them out.
    for (const QString& text : {QStringLiteral("\u0663"), QStringLiteral("\uff17"), QStringLiteral("\u00e9")}) {
        QTest::sendKeyEvent(QTest::Click, &edit, Qt::Key_unknown, text, Qt::NoModifier);
    }
}

void PasteShortcut(CDigitsEdit& edit)
{
    QApplication::clipboard()->setText(kMixed);
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
}

void PasteFromContextMenu(CDigitsEdit& edit)
{
    QApplication::clipboard()->setText(kMixed);
    QContextMenuEvent event(QContextMenuEvent::Mouse, edit.rect().center(), edit.mapToGlobal(edit.rect().center()));
    QApplication::sendEvent(&edit, &event);
    // A failed ASSERT leaves only this helper; the calling test goes on to compare the text.
    ASSERT_TRUE(guikit::WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QAction* paste = nullptr;
    for (QAction* action : menu->actions()) {
        // Matches the start only, because Qt adds a tab and the shortcut to the action's text.
        if (action->text().startsWith(QStringLiteral("&Paste"))) {
            paste = action;
        }
    }
    ASSERT_NE(paste, nullptr);
    paste->trigger();
    // Triggering the action from code does not close the popup, which would otherwise stay the
    // active window.
    menu->close();
}

void Drop(CDigitsEdit& edit)
{
    QMimeData mime;
    mime.setText(kMixed);
    // One pixel inside the right edge, so the drop lands after the last character.
    const QPoint end(edit.width() - 1, edit.height() / 2);
    // The widget that takes the drag's entry is the one that the drop goes to.
    QDragEnterEvent enter(end, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&edit, &enter);
    QDropEvent drop(end, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&edit, &drop);
}

void CommitFromInputMethod(CDigitsEdit& edit)
{
    QInputMethodEvent event;
    event.setCommitString(kMixed);
    QApplication::sendEvent(&edit, &event);
}

TEST(DigitsEdit, OnlyTheDigitsTheUserAddsGoIn)
{
    struct Case {
        const char* name;
        std::function<void(CDigitsEdit&)> act;
        QString expected;
    };
    const Case cases[] = {
        {"letters, signs and blanks typed", [](CDigitsEdit& e) { QTest::keyClicks(&e, "ab+ -.,x"); }, "-1"},
        {"typed between digits", [](CDigitsEdit& e) { QTest::keyClicks(&e, "a2b+3 "); }, "-123"},
        {"keypad digit", [](CDigitsEdit& e) { QTest::keyClick(&e, Qt::Key_5, Qt::KeypadModifier); }, "-15"},
        {"digits of other scripts, letters beyond ASCII", TypeBeyondAscii, "-1"},
        {"paste shortcut", PasteShortcut, "-112"},
        {"context menu paste", PasteFromContextMenu, "-112"},
        {"drop", Drop, "-112"},
        {"input method", CommitFromInputMethod, "-112"},
        // Editing commands still work, on the program's text too.
        {"backspace",
         [](CDigitsEdit& e) {
             // The second Backspace removes the minus sign: text set by the program is not
             // protected from editing.
             QTest::keyClick(&e, Qt::Key_Backspace);
             QTest::keyClick(&e, Qt::Key_Backspace);
         },
         ""},
        {"select all, then a digit",
         [](CDigitsEdit& e) {
             QTest::keyClick(&e, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(&e, Qt::Key_7);
         },
         "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDigitsEdit edit;
        edit.show();
        edit.activateWindow();
        edit.setFocus();
        // setText leaves the cursor at the end, so what a case adds follows the "-1".
        edit.setText(QStringLiteral("-1"));
        c.act(edit);
        EXPECT_EQ(edit.text(), c.expected);
    }
}

TEST(DigitsEdit, APasteWithoutDigitsLeavesTheSelectionAlone)
{
    CDigitsEdit edit;
    edit.setText(QStringLiteral("-5"));
    edit.selectAll();
    QApplication::clipboard()->setText(QStringLiteral("abc -"));
    // Inserting the empty remainder of "abc -" would delete the selected text. The paste has to do
    // nothing at all, so the selection is checked as well as the text.
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit.text(), "-5");
    EXPECT_EQ(edit.selectedText(), "-5");
}

} // namespace
