#pragma once
// An edit box that takes the digits 0 to 9 only from the user: every other character that a key,
// a paste, a drop or an input method would add is left out. Text that the program sets stays as
// it is (the "-1" of an unset route entry, a negative interval from the file).

#include <QClipboard>
#include <QLineEdit>

class CDigitsEdit : public QLineEdit {
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Inserts the digits of the clipboard's text as typed; nothing when it holds none.
    void PasteDigits(QClipboard::Mode mode);
};
