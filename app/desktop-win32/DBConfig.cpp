#include "app/desktop-win32/DBConfig.h"

#include "app/desktop-win32/DigitsEdit.h"
#include "app/desktop-win32/WindowText.h"
#include "app/desktop-win32/resource.h"
#include "base/WideText.h"

CDBConfig::CDBConfig(HINSTANCE hInstance) : CDialogWindow(hInstance, IDD_DB_CONFIG) {}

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
            EndDialog(Window(), IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

BOOL CDBConfig::OnInitDialog()
{
    const HWND list = GetDlgItem(Window(), IDC_DBTYPE);
    for (const char* item : dbconfig::kDbTypes) {
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(item).c_str()));
    }
    MakeDigitsOnly(GetDlgItem(Window(), IDC_SCAN_INTERVAL));
    Show(dbconfig::Load());
    return TRUE;  // the first control in tab order takes the focus
}

dbconfig::Fields CDBConfig::Fields() const
{
    return {static_cast<int>(SendDlgItemMessageW(Window(), IDC_DBTYPE, CB_GETCURSEL, 0, 0)),
            ControlText(GetDlgItem(Window(), IDC_DBNAME)), ControlText(GetDlgItem(Window(), IDC_SCAN_INTERVAL))};
}

void CDBConfig::Show(const dbconfig::Fields& fields)
{
    SendDlgItemMessageW(Window(), IDC_DBTYPE, CB_SETCURSEL, static_cast<WPARAM>(fields.nDbType), 0);
    SetControlText(GetDlgItem(Window(), IDC_SCAN_INTERVAL), fields.strScanInterval);
    SetControlText(GetDlgItem(Window(), IDC_DBNAME), fields.strDbName);
}

void CDBConfig::OnOK()
{
    const OkVerdict verdict = dbconfig::Ok(Fields());
    if (verdict.bClose) {
        EndDialog(Window(), IDOK);
        return;
    }
    ShowMessage(Window(), verdict.strMessage);
    if (verdict.bRetypeInterval) {
        const HWND interval = GetDlgItem(Window(), IDC_SCAN_INTERVAL);
        SendMessageW(Window(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(interval), TRUE);
        SendMessageW(interval, EM_SETSEL, 0, -1);
    }
}
