#include "app/desktop-win32/DialogWindow.h"

INT_PTR CDialogWindow::DoModal(HWND owner)
{
    return DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(m_nTemplate), owner, Procedure,
                           reinterpret_cast<LPARAM>(this));
}

HWND CDialogWindow::Create(HWND parent)
{
    return CreateDialogParamW(m_hInstance, MAKEINTRESOURCEW(m_nTemplate), parent, Procedure,
                              reinterpret_cast<LPARAM>(this));
}

INT_PTR CDialogWindow::Result(LRESULT result) const
{
    SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK CDialogWindow::Procedure(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        reinterpret_cast<CDialogWindow*>(lParam)->m_hWnd = hDlg;
    }
    auto* window = reinterpret_cast<CDialogWindow*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    if (window == nullptr) {
        return FALSE;
    }
    const INT_PTR handled = window->DialogProc(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hDlg, DWLP_USER, 0);
        window->m_hWnd = nullptr;
    }
    return handled;
}
