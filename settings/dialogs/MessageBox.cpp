/*
 * Runs a message box in its own event loop; a program file relay.v2.exe gives the caption
 * relay.v2.
 */
#include "settings/dialogs/MessageBox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

QString ProgramName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void ShowMessage(QWidget* owner, const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, ProgramName(), text, QMessageBox::Ok, owner);
    box.exec();
}
