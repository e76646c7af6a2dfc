#pragma once
// "Database Configuration" (template 131): a view over dbconfig:: (settings/rules), which loads,
// checks and writes the three fields.

#include "settings/rules/DBConfigRules.h"

#include <windows.h>

class CDBConfig {
public:
    explicit CDBConfig(HINSTANCE hInstance) : m_hInstance(hInstance) {}

    // Loads the fields from the settings file and runs the dialog modally over owner.
    INT_PTR DoModal(HWND owner);

    void Attach(HWND hDlg) { m_hWnd = hDlg; }
    INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam);

private:
    BOOL OnInitDialog();
    void OnOK();
    dbconfig::Fields Fields() const;
    void Show(const dbconfig::Fields& fields);

    HINSTANCE m_hInstance;
    HWND m_hWnd = nullptr;
};
