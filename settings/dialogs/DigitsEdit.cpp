#include "settings/dialogs/DigitsEdit.h"

#include "settings/rules/DigitsOnly.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

namespace {

QString DigitsOf(const QString& text)
{
    return QString::fromStdU16String(
        ::DigitsOf(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size())));
}

// Whether the line edit would insert the key's text. Control characters (Backspace, Return,
// Escape, Tab) are commands, and so is a letter under Ctrl or Ctrl+Shift, except for formatting
// characters such as a zero-width joiner, which some keyboards type with Ctrl+Shift.
bool InsertsText(const QKeyEvent& event)
{
    const QString text = event.text();
    if (text.isEmpty()) {
        return false;
    }
    const QChar first = text.front();
    if (first.category() == QChar::Other_Format) {
        return true;
    }
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    if (modifiers == Qt::ControlModifier || modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
        return false;
    }
    return first.category() != QChar::Other_Control;
}

} // namespace

void CDigitsEdit::PasteDigits(QClipboard::Mode mode)
{
    const QString digits = DigitsOf(QGuiApplication::clipboard()->text(mode));
    if (!digits.isEmpty()) {
        insert(digits);
    }
}

void CDigitsEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        PasteDigits(QClipboard::Clipboard);
        event->accept();
        return;
    }
    if (InsertsText(*event) && DigitsOf(event->text()) != event->text()) {
        event->accept();  // refused, and not handed on to the dialog either
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void CDigitsEdit::inputMethodEvent(QInputMethodEvent* event)
{
    event->setCommitString(DigitsOf(event->commitString()), event->replacementStart(),
                           event->replacementLength());
    QLineEdit::inputMethodEvent(event);
}

void CDigitsEdit::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu();
    const auto actions = menu->actions();
    for (QAction* action : actions) {
        // The standard Paste inserts the clipboard as it is. Its connection is how it is found:
        // its text is translated.
        if (disconnect(action, SIGNAL(triggered()), this, SLOT(paste())) ||
            disconnect(action, &QAction::triggered, this, &QLineEdit::paste)) {
            connect(action, &QAction::triggered, this, [this] { PasteDigits(QClipboard::Clipboard); });
        }
        // The submenu that inserts Unicode control characters, on systems that offer it.
        if (action->menu() != nullptr) {
            menu->removeAction(action);
        }
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void CDigitsEdit::mouseReleaseEvent(QMouseEvent* event)
{
    // Where the system has a selection clipboard, the middle button pastes it.
    if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
        deselect();
        PasteDigits(QClipboard::Selection);
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void CDigitsEdit::dropEvent(QDropEvent* event)
{
    QMimeData digits;
    digits.setText(DigitsOf(event->mimeData()->text()));
    if (digits.text().isEmpty()) {
        event->ignore();
        return;
    }
    QDropEvent filtered(event->position(), event->possibleActions(), &digits, event->buttons(),
                        event->modifiers(), event->type());
    filtered.setDropAction(event->dropAction());
    QLineEdit::dropEvent(&filtered);
    event->setDropAction(filtered.dropAction());
    event->setAccepted(filtered.isAccepted());
}
