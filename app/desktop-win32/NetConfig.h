#pragma once
// "Network Configuration" (template 130): the route entries as a report-view list edited in
// place. A view over netconfig:: and CCellEdit (settings/rules), which load, check and write the
// rows and decide what each click does.

#include "settings/rules/CellEdit.h"
#include "settings/rules/NetConfigRules.h"

#include <windows.h>

#include <commctrl.h>

#include <vector>

class CNetConfig {
public:
    explicit CNetConfig(HINSTANCE hInstance) : m_hInstance(hInstance) {}

    // Loads the grid from the settings file and runs the dialog modally over owner.
    INT_PTR DoModal(HWND owner);

    void Attach(HWND hDlg) { m_hWnd = hDlg; }
    INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam);

private:
    BOOL OnInitDialog();
    void OnClickList(const NMITEMACTIVATE& click);
    void OnAdd();
    void OnDelete();
    void OnOK();

    // Carries out what the cell-edit state decided, in its order.
    void Apply(const CCellEdit::Steps& steps);
    void BeginEdit(GridCell cell);
    // Puts the editor's text into cell and destroys the editor.
    void CommitEdit(GridCell cell);
    void AppendRow(const netconfig::Row& row);
    std::vector<netconfig::Row> Rows() const;

    HINSTANCE m_hInstance;
    HWND m_hWnd = nullptr;
    HWND m_list = nullptr;
    CCellEdit m_cellEdit;
    HWND m_edit = nullptr;  // exists only while a cell is under edit
};
