#include "settings/dialogs/NetConfig.h"

#include "settings/dialogs/DialogUnits.h"
#include "settings/dialogs/DigitsEdit.h"
#include "settings/dialogs/MessageBox.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>

#include <memory>
#include <utility>

namespace {

using netconfig::kColumns;

QPushButton* AddButton(QWidget* parent, const char* text, int id, const QRect& rect)
{
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    SetControlId(button, id);
    button->setGeometry(rect);
    // No default button: Return is routed by the dialog itself.
    button->setAutoDefault(false);
    return button;
}

} // namespace

CNetConfig::CNetConfig(QWidget* parent) : QDialog(parent, kModalFrame)
{
    const CDialogUnits du = ApplyTemplate(*this, QString::fromLatin1(netconfig::kCaption), 8, 241, 177);

    // Template order, which is also the tab order.
    connect(AddButton(this, "OK", IDOK, du.Rect(184, 55, 50, 14)), &QPushButton::clicked, this,
            &CNetConfig::OnOK);
    connect(AddButton(this, "Cancel", IDCANCEL, du.Rect(184, 79, 50, 14)), &QPushButton::clicked,
            this, &QDialog::reject);

    m_list = new QTableWidget(0, kColumns, this);
    SetControlId(m_list, IDC_LIST);
    m_list->setGeometry(du.Rect(7, 7, 170, 163));
    QStringList headers;
    for (const char* header : netconfig::kHeaders) {
        headers.append(QString::fromLatin1(header));
    }
    m_list->setHorizontalHeaderLabels(headers);
    m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    m_list->horizontalHeader()->setStretchLastSection(false);
    m_list->horizontalHeader()->setHighlightSections(false);
    m_list->verticalHeader()->hide();
    m_list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(true);
    m_list->setSortingEnabled(false);
    m_list->setWordWrap(false);
    m_list->viewport()->installEventFilter(this);

    connect(AddButton(this, "Add", IDC_ADD, du.Rect(184, 7, 50, 14)), &QPushButton::clicked, this,
            &CNetConfig::OnAdd);
    connect(AddButton(this, "Delete", IDC_DELETE, du.Rect(184, 31, 50, 14)),
            &QPushButton::clicked, this, &CNetConfig::OnDelete);
}

int CNetConfig::DoModal()
{
    OnInitDialog();
    return exec();
}

void CNetConfig::OnInitDialog()
{
    // Nothing of an earlier opening survives, not even a cell editor left open by Escape.
    DropEditor();
    m_cellEdit.Reset();
    m_list->setRowCount(0);
    m_list->clearSelection();

    const int width = netconfig::ColumnWidth(m_list->contentsRect().width());
    for (int column = 0; column < kColumns; ++column) {
        m_list->setColumnWidth(column, width);
    }
    for (const netconfig::Row& row : netconfig::Load()) {
        AppendRow(row);
    }
    // The first control in tab order takes the focus.
    if (QWidget* ok = FindControl(this, IDOK)) {
        ok->setFocus();
    }
}

void CNetConfig::AppendRow(const netconfig::Row& row)
{
    const int n = m_list->rowCount();
    m_list->insertRow(n);
    for (int column = 0; column < kColumns; ++column) {
        auto item = std::make_unique<QTableWidgetItem>(QString::fromStdString(row[column]));
        item->setTextAlignment(Qt::AlignCenter);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_list->setItem(n, column, item.release());
    }
}

std::vector<netconfig::Row> CNetConfig::Rows() const
{
    std::vector<netconfig::Row> rows(static_cast<std::size_t>(m_list->rowCount()));
    for (std::size_t n = 0; n < rows.size(); ++n) {
        for (int column = 0; column < kColumns; ++column) {
            rows[n][column] = m_list->item(static_cast<int>(n), column)->text().toStdString();
        }
    }
    return rows;
}

bool CNetConfig::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            const QPoint pos = mouse->position().toPoint();
            OnClickList(m_list->rowAt(pos.y()), m_list->columnAt(pos.x()));
        }
    } else if (watched == m_edit && event->type() == QEvent::FocusOut &&
               static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        // The editor's own context menu borrows the focus without ending the edit.
        Apply(m_cellEdit.FocusLost());
    }
    return QDialog::eventFilter(watched, event);
}

void CNetConfig::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // A focused push button takes Return for itself; anywhere else it means OK.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            // AddButton turns auto-default off, so Return on a focused button is turned into a
            // click here; with Delete focused it deletes and does not save.
            button->click();
        } else {
            OnOK();
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

void CNetConfig::OnClickList(int nRow, int nCol)
{
    Apply(m_cellEdit.Click({nRow, nCol}));
}

void CNetConfig::Apply(const CCellEdit::Steps& steps)
{
    if (steps.commit) {
        CommitEdit(*steps.commit);
    }
    if (steps.bFocusEditor && m_edit) {
        m_edit->setFocus();
    }
    if (steps.begin) {
        BeginEdit(*steps.begin);
    }
}

void CNetConfig::BeginEdit(GridCell cell)
{
    m_edit = new CDigitsEdit(m_list->viewport());
    m_edit->hide();
    SetControlId(m_edit, IDC_CELL_EDIT);
    m_edit->setFrame(false);
    m_edit->setFont(font());
    m_edit->installEventFilter(this);

    const QRect rect = m_list->visualRect(m_list->model()->index(cell.nRow, cell.nCol));
    const GridBox box = CellEditorBox({rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()},
                                      m_list->columnWidth(cell.nCol));
    m_edit->setGeometry(box.nLeft, box.nTop, box.Width(), box.Height());
    m_edit->setText(m_list->item(cell.nRow, cell.nCol)->text());
    m_edit->show();
    m_edit->setFocus(Qt::MouseFocusReason);
    m_edit->deselect();
    m_edit->setCursorPosition(m_edit->text().size());
}

void CNetConfig::CommitEdit(GridCell cell)
{
    if (m_edit) {
        m_list->item(cell.nRow, cell.nCol)->setText(m_edit->text());
    }
    DropEditor();
}

void CNetConfig::DropEditor()
{
    // Detached first: hiding the editor may take its focus, which must not commit twice.
    QLineEdit* edit = std::exchange(m_edit, nullptr);
    if (edit == nullptr) {
        return;
    }
    edit->removeEventFilter(this);
    edit->hide();
    edit->deleteLater();
}

void CNetConfig::OnAdd()
{
    AppendRow(netconfig::NewRow());
}

void CNetConfig::OnDelete()
{
    // One press removes the topmost selected row only, even when several are selected. Rows below
    // move up, so the numbers written by the next save have no gaps.
    for (int row = 0; row < m_list->rowCount(); ++row) {
        if (m_list->selectionModel()->isRowSelected(row, {})) {
            m_list->removeRow(row);
            return;
        }
    }
}

void CNetConfig::OnOK()
{
    const OkVerdict verdict = netconfig::Ok(Rows());
    if (verdict.bClose) {
        accept();
    } else {
        ShowMessage(this, QString::fromStdString(verdict.strMessage));
    }
}
