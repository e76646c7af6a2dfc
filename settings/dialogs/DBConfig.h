#pragma once
// "Database Configuration": the kind of database to poll, its connection text and the polling
// interval, loaded from the settings file at each opening and written back on OK.

#include <QDialog>
#include <QString>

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
    // Moves the fields between the controls and the members. Reading back fails (after the
    // prompt, with the focus in the field) when the interval field holds no integer.
    bool UpdateData(bool bSaveAndValidate);
    void OnOK();

    QComboBox* m_cbDbType;
    int m_nScanInterval = 5;
    QString m_strDbName;

    QPushButton* m_btnOK;
    QLineEdit* m_editDbName;
    QLineEdit* m_editScanInterval;
};
