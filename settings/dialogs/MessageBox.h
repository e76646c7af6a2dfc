#pragma once
// The configuration dialogs' plain message box: OK button only, no icon, captioned with the
// program's name.

class QString;
class QWidget;

// The program file's name without its extension.
QString ProgramName();

// Shows text modally over owner and returns when the user has closed the box.
void ShowMessage(QWidget* owner, const QString& text);
