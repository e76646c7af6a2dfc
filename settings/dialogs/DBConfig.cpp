#include "settings/dialogs/DBConfig.h"

#include "settings/dialogs/DialogUnits.h"
#include "settings/dialogs/DigitsEdit.h"
#include "settings/dialogs/MessageBox.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

void AddLabel(QWidget* parent, const char* text, const QRect& rect)
{
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setGeometry(rect);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

} // namespace

CDBConfig::CDBConfig(QWidget* parent) : QDialog(parent, kModalFrame)
{
    const CDialogUnits du = ApplyTemplate(*this, QString::fromLatin1(dbconfig::kCaption), 8, 325, 105);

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
    for (const char* item : dbconfig::kDbTypes) {
        m_cbDbType->addItem(QString::fromLatin1(item));
    }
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
    Show(dbconfig::Load());
    m_btnOK->setFocus();
}

dbconfig::Fields CDBConfig::Fields() const
{
    return {m_cbDbType->currentIndex(), m_editDbName->text().toStdString(),
            m_editScanInterval->text().toStdString()};
}

void CDBConfig::Show(const dbconfig::Fields& fields)
{
    m_cbDbType->setCurrentIndex(fields.nDbType);
    m_editScanInterval->setText(QString::fromStdString(fields.strScanInterval));
    m_editDbName->setText(QString::fromStdString(fields.strDbName));
}

void CDBConfig::OnOK()
{
    const OkVerdict verdict = dbconfig::Ok(Fields());
    if (verdict.bClose) {
        accept();
        return;
    }
    ShowMessage(this, QString::fromStdString(verdict.strMessage));
    if (verdict.bRetypeInterval) {
        m_editScanInterval->setFocus();
        m_editScanInterval->selectAll();
    }
}
