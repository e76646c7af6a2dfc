/*
 * Builds the database dialog in code, fills it from the settings file before it is shown, and
 * writes it back on OK. The interval and the connection text pass through members: loading sets
 * them and UpdateData(false) shows them, while OnOK calls UpdateData(true) to read them back
 * before checking their values. The database kind has no member; the combo box itself holds it. A
 * failed check or save leaves the dialog open with what the user entered.
 */
#include "settings/dialogs/DBConfig.h"

#include "settings/dialogs/DialogUnits.h"
#include "settings/dialogs/DigitsEdit.h"
#include "settings/dialogs/MessageBox.h"
#include "settings/Profile.h"
#include "settings/dialogs/SaveKeys.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

constexpr const char* kSection = "database";

void AddLabel(QWidget* parent, const char* text, const QRect& rect)
{
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setGeometry(rect);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

} // namespace

CDBConfig::CDBConfig(QWidget* parent) : QDialog(parent, kModalFrame)
{
    // Comes before the controls, whose pixel positions depend on the font set here. With base
    // units of 6 by 13, the OK button's 268, 7, 50, 14 becomes left 402, top 11, width 75, height
    // 23.
    const CDialogUnits du = ApplyTemplate(*this, QStringLiteral("Database Configuration"), 8, 325, 105);

    // Template order, which is also the tab order.
    m_btnOK = new QPushButton(QStringLiteral("OK"), this);
    SetControlId(m_btnOK, IDOK);
    m_btnOK->setGeometry(du.Rect(268, 7, 50, 14));
    m_btnOK->setDefault(true);
    connect(m_btnOK, &QPushButton::clicked, this, &CDBConfig::OnOK);

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    SetControlId(cancel, IDCANCEL);
    cancel->setGeometry(du.Rect(268, 33, 50, 14));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    AddLabel(this, "DataBase Type:", du.Rect(7, 7, 52, 8));
    AddLabel(this, "Connection str::", du.Rect(7, 32, 53, 8));
    AddLabel(this, "Scan Interval:", du.Rect(7, 58, 46, 8));

    m_cbDbType = new QComboBox(this);
    SetControlId(m_cbDbType, IDC_DBTYPE);
    // The index is what dbtype stores, so the order must stay: 0 for SQLSERVER, 1 for SQLITE.
    m_cbDbType->addItems({QStringLiteral("SQLSERVER"), QStringLiteral("SQLITE")});
    m_cbDbType->setGeometry(du.Rect(76, 5, 81, 14));

    m_editDbName = new QLineEdit(this);
    SetControlId(m_editDbName, IDC_DBNAME);
    m_editDbName->setGeometry(du.Rect(76, 30, 185, 14));

    m_editScanInterval = new CDigitsEdit(this);
    SetControlId(m_editScanInterval, IDC_SCAN_INTERVAL);
    m_editScanInterval->setGeometry(du.Rect(76, 56, 108, 14));

    AddLabel(this, "Seconds", du.Rect(192, 58, 28, 8));
}

int CDBConfig::DoModal()
{
    OnInitDialog();
    return exec();
}

void CDBConfig::OnInitDialog()
{
    // Any non-zero number selects SQLITE: a 7 in the file shows as index 1 and is saved back as 1.
    m_cbDbType->setCurrentIndex(profile::GetInt(kSection, "dbtype", 0) != 0 ? 1 : 0);
    m_nScanInterval = profile::GetInt(kSection, "scan_interval", 5);
    m_strDbName = QString::fromStdString(profile::GetString(kSection, "dbname", ""));
    UpdateData(false);
    m_btnOK->setFocus();
}

bool CDBConfig::UpdateData(bool bSaveAndValidate)
{
    if (!bSaveAndValidate) {
        m_editScanInterval->setText(QString::number(m_nScanInterval));
        m_editDbName->setText(m_strDbName);
        return true;
    }
    bool isInteger = false;
    // Empty text fails here, and so does a number beyond int such as 3000000000; both members then
    // keep their old values.
    const int interval = m_editScanInterval->text().toInt(&isInteger);
    if (!isInteger) {
        ShowMessage(this, QStringLiteral("Enter the scan interval as a whole number of seconds."));
        m_editScanInterval->setFocus();
        m_editScanInterval->selectAll();
        return false;
    }
    m_nScanInterval = interval;
    m_strDbName = m_editDbName->text();
    return true;
}

void CDBConfig::OnOK()
{
    if (!UpdateData(true)) {
        return;
    }
    // Zero, or a negative interval loaded from the file and left unchanged, parses as an integer
    // and is stopped here.
    if (m_nScanInterval <= 0) {
        ShowMessage(this, QStringLiteral("Scan interval should be larger than 0"));
        return;
    }
    if (m_strDbName.isEmpty()) {
        ShowMessage(this, QStringLiteral("DataBase configuration could not be empty"));
        return;
    }
    const KeyValues keys = {
        {"dbtype", m_cbDbType->currentIndex() == 0 ? "0" : "1"},
        {"dbname", m_strDbName.toStdString()},
        {"scan_interval", std::to_string(m_nScanInterval)},
    };
    if (SaveKeys(this, kSection, keys)) {
        accept();
    }
}
