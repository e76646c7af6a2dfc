#pragma once
// "About" (template 100): the picture "about.bmp" from the current directory, stretched over the
// whole box; empty when the file is missing or is not a bitmap. A fresh box for every opening.

#include <windows.h>

class CAboutDlg {
public:
    explicit CAboutDlg(HINSTANCE hInstance) : m_hInstance(hInstance) {}
    ~CAboutDlg();
    CAboutDlg(const CAboutDlg&) = delete;
    CAboutDlg& operator=(const CAboutDlg&) = delete;

    // Loads the picture and runs the box modally over owner.
    INT_PTR DoModal(HWND owner);

    void Attach(HWND hDlg) { m_hWnd = hDlg; }
    INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam);

private:
    BOOL OnInitDialog();
    void ReleasePicture();

    HINSTANCE m_hInstance;
    HWND m_hWnd = nullptr;
    HBITMAP m_hPicture = nullptr;  // the picture control does not own it
};
