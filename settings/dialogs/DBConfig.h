#pragma once
// "Database Configuration": the kind of database to poll, its connection text and the polling
// interval. A view over dbconfig:: (settings/rules), which loads, checks and writes them.

#include "settings/rules/DBConfigRules.h"

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPushButton;

class CDBConfig : public QDialog {
    Q_OBJECT

public:
    enum { IDC_DBTYPE = 1006, IDC_DBNAME = 1007, IDC_SCAN_INTERVAL = 1010 };

    explicit CDBConfig(QWidget* parent = nullptr);

    // Loads the fields from the settings file and runs the dialog modally.
    int DoModal();

private:
    void OnInitDialog();
    void OnOK();
    // What the controls hold, or are to show.
    dbconfig::Fields Fields() const;
    void Show(const dbconfig::Fields& fields);

    QComboBox* m_cbDbType;
    QPushButton* m_btnOK;
    QLineEdit* m_editDbName;
    QLineEdit* m_editScanInterval;
};
