#pragma once
// "About": the picture "about.bmp" from the current directory, stretched over the whole box;
// empty when the file is missing or is not a picture. Build a fresh box for every opening.

#include <QDialog>

class QLabel;

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    enum { IDC_PICTURE = 1008 };

    explicit CAboutDlg(QWidget* parent = nullptr);

    // Loads the picture and runs the box modally.
    int DoModal();

private:
    void OnInitDialog();

    QLabel* m_picture;
};
