#include "app/desktop-win32/AboutDlg.h"

#include "app/desktop-win32/resource.h"

namespace {

constexpr const wchar_t* kPictureFile = L"about.bmp";

} // namespace

CAboutDlg::CAboutDlg(HINSTANCE hInstance) : CDialogWindow(hInstance, IDD_ABOUTBOX) {}

CAboutDlg::~CAboutDlg() { ReleasePicture(); }

INT_PTR CAboutDlg::DialogProc(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) {
            EndDialog(Window(), LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY: {
        // With visual styles the control may show a copy of the bitmap; the copy is its own to free.
        const auto shown = reinterpret_cast<HBITMAP>(
            SendDlgItemMessageW(Window(), IDC_PICTURE, STM_SETIMAGE, IMAGE_BITMAP, 0));
        if (shown != nullptr && shown != m_hPicture) {
            DeleteObject(shown);
        }
        ReleasePicture();
        return FALSE;
    }
    default:
        return FALSE;
    }
}

BOOL CAboutDlg::OnInitDialog()
{
    if (GetFileAttributesW(kPictureFile) == INVALID_FILE_ATTRIBUTES) {
        return TRUE;  // no picture: the box stays empty
    }
    RECT client{};
    GetClientRect(Window(), &client);
    const HWND picture = GetDlgItem(Window(), IDC_PICTURE);
    SetWindowLongPtrW(picture, GWL_STYLE, GetWindowLongPtrW(picture, GWL_STYLE) | SS_BITMAP);
    m_hPicture = static_cast<HBITMAP>(LoadImageW(nullptr, kPictureFile, IMAGE_BITMAP, client.right - client.left,
                                                 client.bottom - client.top, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
    if (m_hPicture != nullptr) {
        // The control takes the bitmap's size, so the picture covers the whole client area.
        SendMessageW(picture, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(m_hPicture));
    }
    return TRUE;
}

void CAboutDlg::ReleasePicture()
{
    if (m_hPicture != nullptr) {
        DeleteObject(m_hPicture);
        m_hPicture = nullptr;
    }
}
