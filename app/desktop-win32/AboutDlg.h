#pragma once
// "About" (template 100): the picture "about.bmp" from the current directory, stretched over the
// whole box; empty when the file is missing or is not a bitmap. A fresh box for every opening.

#include "app/desktop-win32/DialogWindow.h"

// DoModal loads the picture and runs the box.
class CAboutDlg : public CDialogWindow {
public:
    explicit CAboutDlg(HINSTANCE hInstance);
    ~CAboutDlg() override;

protected:
    INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    BOOL OnInitDialog();
    void ReleasePicture();

    HBITMAP m_hPicture = nullptr;  // the picture control does not own it
};
