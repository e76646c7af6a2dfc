// The about box: "about.bmp" of the current directory, stretched over the box, read afresh at
// each opening.

#include "app/desktop/AboutDlg.h"
#include "app/desktop/RelayvaneDlg.h"
#include "tests/TestKit.h"
#include "tests/gui_kit.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

using guikit::Control;
using guikit::ModalScript;

// The relative name puts the file in the current directory, so a test makes its ScopedWorkDir
// first. ASSERT_TRUE compiles only in a function returning void.
void WritePicture(const QSize& size, Qt::GlobalColor colour)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(colour);
    ASSERT_TRUE(picture.save(QStringLiteral("about.bmp"), "BMP"));
}

// Copies taken while the box is open, to be compared after the dialog is destroyed. Without a
// picture, centre stays 0, which no opaque colour equals.
struct Shown {
    bool hasPicture = false;
    QSize pictureSize;
    QRect pictureGeometry;
    QSize client;
    QRgb centre = 0;
};

Shown OpenAbout(QWidget* owner = nullptr)
{
    Shown shown;
    CAboutDlg about(owner);
    EXPECT_TRUE(guikit::OpenModal(about, [&](CAboutDlg& d) {
        auto* label = Control<QLabel>(d, CAboutDlg::IDC_PICTURE);
        const QPixmap pixmap = label->pixmap();
        shown.hasPicture = !pixmap.isNull();
        // Logical pixels, the unit of the widget's size: at a device ratio of 2, a pixmap of
        // 600x300 counts as 300x150.
        shown.pictureSize = pixmap.deviceIndependentSize().toSize();
        shown.pictureGeometry = label->geometry();
        shown.client = d.size();
        if (shown.hasPicture) {
            const QImage image = pixmap.toImage();
            shown.centre = image.pixel(image.width() / 2, image.height() / 2);
        }
        // Ends the modal loop; the readings above must come before it.
        d.reject();
    }));
    return shown;
}

TEST(AboutBox, StretchesThePictureOverTheWholeBox)
{
    testkit::ScopedWorkDir dir;
    // One tall and one wide picture: scaling that kept the proportions would leave the width short
    // for the first and the height for the second.
    for (const QSize size : {QSize(7, 300), QSize(1200, 10)}) {
        WritePicture(size, Qt::red);
        const Shown shown = OpenAbout();
        ASSERT_TRUE(shown.hasPicture);
        EXPECT_EQ(shown.pictureSize, shown.client);
        EXPECT_EQ(shown.pictureGeometry, QRect(QPoint(0, 0), shown.client));
        EXPECT_EQ(shown.centre, QColor(Qt::red).rgb());
    }
    const CDialogUnits du(TemplateFont(9));
    EXPECT_EQ(OpenAbout().client, du.Size(170, 85));
}

TEST(AboutBox, ReadsThePictureAgainAtEachOpening)
{
    testkit::ScopedWorkDir dir;
    // Both pictures have the same size and name, so only a fresh read of the file can turn the
    // centre blue.
    WritePicture({40, 20}, Qt::red);
    EXPECT_EQ(OpenAbout().centre, QColor(Qt::red).rgb());
    WritePicture({40, 20}, Qt::blue);
    EXPECT_EQ(OpenAbout().centre, QColor(Qt::blue).rgb());
}

TEST(AboutBox, IsEmptyWithoutAPicture)
{
    testkit::ScopedWorkDir dir;
    EXPECT_FALSE(OpenAbout().hasPicture);
    // A file that exists but cannot be decoded must end like a missing one, with a null pixmap.
    dir.WriteFile("about.bmp", "not a picture");
    EXPECT_FALSE(OpenAbout().hasPicture);
}

TEST(AboutBox, OpensFromTheAboutButtonWhenTheSettingsShowIt)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile("Relayvane.ini", "[display]\nabout=1\n");
    CRelayvaneDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    bool opened = false;
    ModalScript script;
    // Set up before the click, because the handler has to close the box that the click opens.
    script.Then<CAboutDlg>([&](CAboutDlg& about) {
        opened = about.parentWidget() == &dlg;
        about.reject();
    });
    ASSERT_TRUE(script.Run([&] { guikit::Click(dlg, CRelayvaneDlg::IDC_ABOUT); })) << script.Failure();
    EXPECT_TRUE(opened);
}

} // namespace
