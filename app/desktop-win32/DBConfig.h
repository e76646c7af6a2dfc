#pragma once
// "Database Configuration" (template 131): a view over dbconfig:: (settings/rules), which loads,
// checks and writes the three fields.

#include "app/desktop-win32/DialogWindow.h"
#include "settings/rules/DBConfigRules.h"

// DoModal loads the fields from the settings file and runs the dialog.
class CDBConfig : public CDialogWindow {
public:
    explicit CDBConfig(HINSTANCE hInstance);

protected:
    INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    BOOL OnInitDialog();
    void OnOK();
    dbconfig::Fields Fields() const;
    void Show(const dbconfig::Fields& fields);
};
