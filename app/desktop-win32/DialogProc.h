#pragma once
// A dialog procedure that hands every message to the object behind the window: the object rides
// in WM_INITDIALOG's lParam and is kept in the window's DWLP_USER slot. Messages before it (the
// font, the creation) go unhandled.

#include <windows.h>

template <class Dialog>
INT_PTR CALLBACK DialogProcOf(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        reinterpret_cast<Dialog*>(lParam)->Attach(hDlg);
    }
    auto* dialog = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    return dialog != nullptr ? dialog->DialogProc(message, wParam, lParam) : FALSE;
}

// A dialog procedure's answer to a message whose result goes through DWLP_MSGRESULT.
inline INT_PTR DialogResult(HWND hDlg, LRESULT result)
{
    SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, result);
    return TRUE;
}
