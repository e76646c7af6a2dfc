#pragma once
// "Network Configuration" (template 130): the route entries as a report-view list edited in
// place. A view over netconfig:: and CCellEdit (settings/rules), which load, check and write the
// rows and decide what each click does.

#include "app/desktop-win32/DialogWindow.h"
#include "settings/rules/CellEdit.h"
#include "settings/rules/NetConfigRules.h"

#include <commctrl.h>

#include <vector>

// DoModal loads the grid from the settings file and runs the dialog.
class CNetConfig : public CDialogWindow {
public:
    explicit CNetConfig(HINSTANCE hInstance);

protected:
    INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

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

    HWND m_list = nullptr;
    CCellEdit m_cellEdit;
    HWND m_edit = nullptr;  // exists only while a cell is under edit
};
