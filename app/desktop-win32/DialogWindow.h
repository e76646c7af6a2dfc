#pragma once
// A window made from a dialog template whose messages go to the object behind it, through a
// plain dialog procedure: the object rides in WM_INITDIALOG's lParam and is kept in the window's
// DWLP_USER slot (messages before it, the font and the creation, go unhandled).

#include <windows.h>

class CDialogWindow {
public:
    CDialogWindow(HINSTANCE hInstance, int nTemplate) : m_hInstance(hInstance), m_nTemplate(nTemplate) {}
    virtual ~CDialogWindow() = default;
    CDialogWindow(const CDialogWindow&) = delete;
    CDialogWindow& operator=(const CDialogWindow&) = delete;

    // Runs the dialog modally over owner; its result.
    INT_PTR DoModal(HWND owner);
    // Creates the window modeless (a child when parent is given); null when it could not be made.
    HWND Create(HWND parent);
    HWND Window() const { return m_hWnd; }

protected:
    // The dialog procedure's answer: TRUE when handled. The window is Window().
    virtual INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // The answer to a message whose result goes through DWLP_MSGRESULT.
    INT_PTR Result(LRESULT result) const;

    HINSTANCE m_hInstance;

private:
    static INT_PTR CALLBACK Procedure(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);

    int m_nTemplate;
    HWND m_hWnd = nullptr;
};
