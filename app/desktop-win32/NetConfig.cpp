#include "app/desktop-win32/NetConfig.h"

#include "app/desktop-win32/DigitsEdit.h"
#include "app/desktop-win32/WindowText.h"
#include "app/desktop-win32/resource.h"
#include "base/WideText.h"

#include <string>
#include <utility>

using netconfig::kColumns;

namespace {

std::string CellText(HWND list, int row, int column)
{
    // The list copies at most one character less than the buffer holds: a full buffer may be cut.
    std::wstring text(64, L'\0');
    for (;;) {
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = text.data();
        item.cchTextMax = static_cast<int>(text.size());
        const auto length = static_cast<std::size_t>(
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
        if (length + 1 < text.size()) {
            text.resize(length);
            return WideToUtf8(text);
        }
        text.resize(text.size() * 2);
    }
}

void SetCellText(HWND list, int row, int column, const std::wstring& text)
{
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

int RowCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

} // namespace

CNetConfig::CNetConfig(HINSTANCE hInstance) : CDialogWindow(hInstance, IDD_NET_CONFIG) {}

INT_PTR CNetConfig::DialogProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == IDC_ROUTE_LIST && header->code == NM_CLICK) {
            OnClickList(*reinterpret_cast<const NMITEMACTIVATE*>(lParam));
            return Result(0);
        }
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_CELL_EDIT:
            if (HIWORD(wParam) == EN_KILLFOCUS) {
                Apply(m_cellEdit.FocusLost());
            }
            return TRUE;
        case IDC_ADD:
            OnAdd();
            return TRUE;
        case IDC_DELETE:
            OnDelete();
            return TRUE;
        case IDOK:
            OnOK();
            return TRUE;
        case IDCANCEL:
            EndDialog(Window(), IDCANCEL);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_DESTROY:
        // The editor goes with the list, its parent window.
        m_edit = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

BOOL CNetConfig::OnInitDialog()
{
    m_list = GetDlgItem(Window(), IDC_ROUTE_LIST);
    m_cellEdit.Reset();
    m_edit = nullptr;

    RECT rc{};
    GetClientRect(m_list, &rc);
    SendMessageW(m_list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES,
                 LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    // Windows draws a list view's column 0 left-aligned whatever its format: the columns go in
    // behind a placeholder, whose removal leaves the first of them first and centred. (Wine
    // draws the first column left-aligned even so.)
    LVCOLUMNW placeholder{};
    placeholder.mask = LVCF_WIDTH;
    SendMessageW(m_list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&placeholder));
    for (int column = 0; column < kColumns; ++column) {
        std::wstring header = Utf8ToWide(netconfig::kHeaders[column]);
        LVCOLUMNW col{};
        col.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
        col.fmt = LVCFMT_CENTER;
        col.cx = netconfig::ColumnWidth(rc.right - rc.left);
        col.pszText = header.data();
        SendMessageW(m_list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column + 1), reinterpret_cast<LPARAM>(&col));
    }
    SendMessageW(m_list, LVM_DELETECOLUMN, 0, 0);
    for (const netconfig::Row& row : netconfig::Load()) {
        AppendRow(row);
    }
    return TRUE;  // the first control in tab order takes the focus
}

void CNetConfig::AppendRow(const netconfig::Row& row)
{
    std::wstring first = Utf8ToWide(row[0]);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = RowCount(m_list);
    item.pszText = first.data();
    const int index = static_cast<int>(SendMessageW(m_list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    for (int column = 1; column < kColumns; ++column) {
        SetCellText(m_list, index, column, Utf8ToWide(row[column]));
    }
}

std::vector<netconfig::Row> CNetConfig::Rows() const
{
    std::vector<netconfig::Row> rows(static_cast<std::size_t>(RowCount(m_list)));
    for (std::size_t n = 0; n < rows.size(); ++n) {
        for (int column = 0; column < kColumns; ++column) {
            rows[n][column] = CellText(m_list, static_cast<int>(n), column);
        }
    }
    return rows;
}

void CNetConfig::OnClickList(const NMITEMACTIVATE& click)
{
    // The cell under the pointer, found again: a click beside the columns or below the rows hits
    // no cell.
    LVHITTESTINFO hit{};
    hit.pt = click.ptAction;
    SendMessageW(m_list, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit));
    const bool onCell = (hit.flags & LVHT_ONITEM) != 0 && hit.iItem >= 0;
    Apply(m_cellEdit.Click(onCell ? GridCell{hit.iItem, hit.iSubItem} : GridCell{}));
}

void CNetConfig::Apply(const CCellEdit::Steps& steps)
{
    if (steps.commit) {
        CommitEdit(*steps.commit);
    }
    if (steps.bFocusEditor && m_edit != nullptr) {
        SetFocus(m_edit);
    }
    if (steps.begin) {
        BeginEdit(*steps.begin);
    }
}

void CNetConfig::BeginEdit(GridCell cell)
{
    // Made with the dialog as its parent, so that its notifications (the loss of the focus) come
    // here; then moved under the list, so that it is drawn over the grid in the list's coordinates.
    m_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | ES_NUMBER | ES_AUTOHSCROLL, 0, 0, 0, 0, Window(),
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_CELL_EDIT)), m_hInstance, nullptr);
    if (m_edit == nullptr) {
        m_cellEdit.Reset();
        return;
    }
    MakeDigitsOnly(m_edit);
    SendMessageW(m_edit, WM_SETFONT, SendMessageW(Window(), WM_GETFONT, 0, 0), FALSE);
    SetParent(m_edit, m_list);

    RECT rect{};
    rect.top = cell.nCol;
    rect.left = LVIR_LABEL;
    SendMessageW(m_list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(cell.nRow), reinterpret_cast<LPARAM>(&rect));
    const int width = static_cast<int>(SendMessageW(m_list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(cell.nCol), 0));
    const GridBox box = CellEditorBox({rect.left, rect.top, rect.right, rect.bottom}, width);

    SetControlText(m_edit, CellText(m_list, cell.nRow, cell.nCol));
    MoveWindow(m_edit, box.nLeft, box.nTop, box.Width(), box.Height(), TRUE);
    ShowWindow(m_edit, SW_SHOW);
    SetFocus(m_edit);
    SendMessageW(m_edit, EM_SETSEL, 65535, 65535);
    SendMessageW(m_edit, EM_SCROLLCARET, 0, 0);
}

void CNetConfig::CommitEdit(GridCell cell)
{
    // Detached first: destroying the editor takes its focus, which must not commit twice.
    const HWND edit = std::exchange(m_edit, nullptr);
    if (edit == nullptr) {
        return;
    }
    SetCellText(m_list, cell.nRow, cell.nCol, Utf8ToWide(ControlText(edit)));
    DestroyWindow(edit);
}

void CNetConfig::OnAdd()
{
    AppendRow(netconfig::NewRow());
}

void CNetConfig::OnDelete()
{
    const int row = static_cast<int>(SendMessageW(m_list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (row >= 0) {
        SendMessageW(m_list, LVM_DELETEITEM, static_cast<WPARAM>(row), 0);
    }
}

void CNetConfig::OnOK()
{
    const OkVerdict verdict = netconfig::Ok(Rows());
    if (verdict.bClose) {
        EndDialog(Window(), IDOK);
    } else {
        ShowMessage(Window(), verdict.strMessage);
    }
}
