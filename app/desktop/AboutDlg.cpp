#include "app/desktop/AboutDlg.h"

#include "settings/dialogs/DialogUnits.h"

#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPixmap>

namespace {

constexpr const char* kPictureFile = "about.bmp";

} // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent, kModalFrame)
{
    const CDialogUnits du = ApplyTemplate(*this, QStringLiteral("About"), 9, 170, 85);

    m_picture = new QLabel(this);
    SetControlId(m_picture, IDC_PICTURE);
    m_picture->setGeometry(du.Rect(0, 0, 13, 12));
}

int CAboutDlg::DoModal()
{
    OnInitDialog();
    return exec();
}

void CAboutDlg::OnInitDialog()
{
    // Relative on purpose: the picture is the one in the current directory.
    if (!QFileInfo::exists(QString::fromLatin1(kPictureFile))) {
        return;
    }
    const QImage picture(QString::fromLatin1(kPictureFile));
    if (picture.isNull()) {
        return;
    }
    // Stretched to the client area in device pixels, so it stays sharp on dense screens.
    const QSize client = size();
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(
        picture.scaled(client * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    m_picture->setPixmap(pixmap);
    m_picture->setGeometry(QRect(QPoint(0, 0), client));
}
