#include "app/desktop-win32/DBConfig.h"

#include "app/desktop-win32/DialogProc.h"
#include "app/desktop-win32/DigitsEdit.h"
#include "app/desktop-win32/WindowText.h"
#include "app/desktop-win32/resource.h"
#include "base/WideText.h"

INT_PTR CDBConfig::DoModal(HWND owner)
{
    return DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(IDD_DB_CONFIG), owner, DialogProcOf<CDBConfig>,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CDBConfig::DialogProc(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            OnOK();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(m_hWnd, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        m_hWnd = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

BOOL CDBConfig::OnInitDialog()
{
    const HWND list = GetDlgItem(m_hWnd, IDC_DBTYPE);
    for (const char* item : dbconfig::kDbTypes) {
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(item).c_str()));
    }
    MakeDigitsOnly(GetDlgItem(m_hWnd, IDC_SCAN_INTERVAL));
    Show(dbconfig::Load());
    return TRUE;  // the first control in tab order takes the focus
}

dbconfig::Fields CDBConfig::Fields() const
{
    return {static_cast<int>(SendDlgItemMessageW(m_hWnd, IDC_DBTYPE, CB_GETCURSEL, 0, 0)),
            ControlText(GetDlgItem(m_hWnd, IDC_DBNAME)), ControlText(GetDlgItem(m_hWnd, IDC_SCAN_INTERVAL))};
}

void CDBConfig::Show(const dbconfig::Fields& fields)
{
    SendDlgItemMessageW(m_hWnd, IDC_DBTYPE, CB_SETCURSEL, static_cast<WPARAM>(fields.nDbType), 0);
    SetControlText(GetDlgItem(m_hWnd, IDC_SCAN_INTERVAL), fields.strScanInterval);
    SetControlText(GetDlgItem(m_hWnd, IDC_DBNAME), fields.strDbName);
}

void CDBConfig::OnOK()
{
    const OkVerdict verdict = dbconfig::Ok(Fields());
    if (verdict.bClose) {
        EndDialog(m_hWnd, IDOK);
        return;
    }
    ShowMessage(m_hWnd, verdict.strMessage);
    if (verdict.bRetypeInterval) {
        const HWND interval = GetDlgItem(m_hWnd, IDC_SCAN_INTERVAL);
        SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(interval), TRUE);
        SendMessageW(interval, EM_SETSEL, 0, -1);
    }
}
