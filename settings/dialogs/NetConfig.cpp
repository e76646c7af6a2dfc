/*
 * Shows numbered route entries from the settings file as grid rows and edits one cell at a time
 * through a digits-only editor laid over it. The grid's items hold the data between loading and
 * saving; the editor's text reaches them only through CommitEdit. Mouse releases in the grid and
 * focus losses of the editor both arrive in eventFilter, which starts or ends an edit. m_nRow and
 * m_nCol name the cell under edit, so an open edit has to end before they change. OnOK checks the
 * whole grid before it writes anything.
 */
#include "settings/dialogs/NetConfig.h"

#include "base/DecimalText.h"
#include "settings/dialogs/DialogUnits.h"
#include "settings/dialogs/DigitsEdit.h"
#include "settings/dialogs/MessageBox.h"
#include "settings/Profile.h"
#include "settings/dialogs/SaveKeys.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>

#include <memory>
#include <string>
#include <utility>

namespace {

constexpr const char* kSection = "network";
constexpr int kColumns = 3;
// Indexed by grid column, so the order must match the header labels and the arguments of
// AppendRow.
constexpr const char* kKeyPrefixes[kColumns] = {"CONTROLID", "DOORID", "LISTEN_PORT"};

QPushButton* AddButton(QWidget* parent, const char* text, int id, const QRect& rect)
{
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    SetControlId(button, id);
    button->setGeometry(rect);
    // No default button: Return is routed by the dialog itself.
    button->setAutoDefault(false);
    return button;
}

// Entries are numbered from 0: column 2 of the first row gives LISTEN_PORT0.
std::string Key(int column, int index) { return kKeyPrefixes[column] + std::to_string(index); }

} // namespace

CNetConfig::CNetConfig(QWidget* parent) : QDialog(parent, kModalFrame)
{
    const CDialogUnits du = ApplyTemplate(*this, QStringLiteral("Network Configuration"), 8, 241, 177);

    // Template order, which is also the tab order.
    connect(AddButton(this, "OK", IDOK, du.Rect(184, 55, 50, 14)), &QPushButton::clicked, this,
            &CNetConfig::OnOK);
    connect(AddButton(this, "Cancel", IDCANCEL, du.Rect(184, 79, 50, 14)), &QPushButton::clicked,
            this, &QDialog::reject);

    m_list = new QTableWidget(0, kColumns, this);
    SetControlId(m_list, IDC_LIST);
    m_list->setGeometry(du.Rect(7, 7, 170, 163));
    m_list->setHorizontalHeaderLabels(
        {QStringLiteral("CONTROLID"), QStringLiteral("DOORID"), QStringLiteral("LISTEN_PORT")});
    m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    m_list->horizontalHeader()->setStretchLastSection(false);
    m_list->horizontalHeader()->setHighlightSections(false);
    m_list->verticalHeader()->hide();
    m_list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The table's own editors stay off; BeginEdit supplies the one that filters digits.
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(true);
    // Row positions serve as entry numbers and locate the cell under edit. Sorting would move rows
    // under both, and could move a new row while AppendRow is still filling it.
    m_list->setSortingEnabled(false);
    m_list->setWordWrap(false);
    // Mouse events of an item view go to its viewport, and rowAt and columnAt expect viewport
    // coordinates, so the filter sits there and not on the table.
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
    if (m_edit) {
        // Without this, a late focus loss of the discarded editor could still reach EndEdit. The
        // editor is dropped before the rows are, because a commit needs the item it was opened on.
        m_edit->removeEventFilter(this);
        m_edit->deleteLater();
        m_edit = nullptr;
    }
    m_bEditing = false;
    m_list->setRowCount(0);
    m_list->clearSelection();

    // The list's client width at opening, shared out evenly.
    const int width = m_list->contentsRect().width() / kColumns;
    for (int column = 0; column < kColumns; ++column) {
        m_list->setColumnWidth(column, width);
    }

    // A missing, zero or negative count gives an empty grid. An entry whose key is missing reads
    // as -1, which OnOK refuses until it is filled in.
    const int count = profile::GetInt(kSection, "count", 0);
    for (int n = 0; n < count; ++n) {
        const auto read = [n](int column) {
            return QString::fromStdString(profile::GetString(kSection, Key(column, n), "-1"));
        };
        // One read after the other: the order of a call's arguments is left open.
        const QString controlId = read(0);
        const QString doorId = read(1);
        const QString listenPort = read(2);
        AppendRow(controlId, doorId, listenPort);
    }
    // The first control in tab order takes the focus.
    if (QWidget* ok = FindControl(this, IDOK)) {
        ok->setFocus();
    }
}

void CNetConfig::AppendRow(const QString& controlId, const QString& doorId,
                           const QString& listenPort)
{
    const int row = m_list->rowCount();
    m_list->insertRow(row);
    const QString texts[kColumns] = {controlId, doorId, listenPort};
    for (int column = 0; column < kColumns; ++column) {
        auto item = std::make_unique<QTableWidgetItem>(texts[column]);
        item->setTextAlignment(Qt::AlignCenter);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        // The table takes ownership of the item, hence the release.
        m_list->setItem(row, column, item.release());
    }
}

bool CNetConfig::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            const QPoint pos = mouse->position().toPoint();
            // Either index is -1 where there is no row or column. The release is not consumed, so
            // the table still does its own handling of the click.
            OnClickList(m_list->rowAt(pos.y()), m_list->columnAt(pos.x()));
        }
    } else if (watched == m_edit && event->type() == QEvent::FocusOut &&
               static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        // The editor's own context menu borrows the focus without ending the edit.
        EndEdit();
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
    // A click beside the columns hits no cell: it ends an edit like a click below the rows.
    if (nRow < 0 || nCol < 0) {
        EndEdit();
        return;
    }
    // Another click on the cell under edit keeps the editor and its uncommitted text.
    if (m_bEditing && nRow == m_nRow && nCol == m_nCol) {
        m_edit->setFocus();
        return;
    }
    // The old cell is committed first, since BeginEdit overwrites both the cell position and the
    // editor pointer.
    EndEdit();
    BeginEdit(nRow, nCol);
}

void CNetConfig::BeginEdit(int nRow, int nCol)
{
    m_nRow = nRow;
    m_nCol = nCol;
    // A child of the viewport, so that the cell rectangle from visualRect can be used for its
    // geometry unchanged.
    m_edit = new CDigitsEdit(m_list->viewport());
    m_edit->hide();
    SetControlId(m_edit, IDC_CELL_EDIT);
    m_edit->setFrame(false);
    m_edit->setFont(font());
    m_edit->installEventFilter(this);
    m_bEditing = true;

    // One pixel inside the cell on every side, as wide as the column.
    const QRect cell = m_list->visualRect(m_list->model()->index(nRow, nCol));
    const int width = m_list->columnWidth(nCol);
    m_edit->setGeometry(cell.left() + 1, cell.top() + 1, width - 2, cell.height() - 2);
    // Text set by the program bypasses the digit filter, so an unset cell opens showing -1.
    m_edit->setText(m_list->item(nRow, nCol)->text());
    m_edit->show();
    m_edit->setFocus(Qt::MouseFocusReason);
    m_edit->deselect();
    m_edit->setCursorPosition(m_edit->text().size());
}

void CNetConfig::CommitEdit()
{
    // Detached first: hiding the editor may take its focus, which must not commit twice.
    QLineEdit* edit = std::exchange(m_edit, nullptr);
    if (edit == nullptr) {
        return;
    }
    edit->removeEventFilter(this);
    // Stored without a check, even when empty; the range is tested in OnOK.
    m_list->item(m_nRow, m_nCol)->setText(edit->text());
    edit->hide();
    // Deletion is deferred because this can run inside the editor's own focus-out event, where
    // destroying it at once would pull the object from under its caller.
    edit->deleteLater();
}

void CNetConfig::EndEdit()
{
    if (m_bEditing) {
        CommitEdit();
        m_bEditing = false;
    }
}

void CNetConfig::OnAdd()
{
    // The same value a missing key reads as; being below 1, it keeps a new row from being saved
    // until all three cells are filled.
    const QString unset = QStringLiteral("-1");
    AppendRow(unset, unset, unset);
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
    const int rows = m_list->rowCount();
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            // Text without digits counts as 0, so an empty cell is refused just like -1. The first
            // bad cell ends the check with nothing written.
            if (DecimalToInt(m_list->item(row, column)->text().toStdString()) < 1) {
                ShowMessage(this, QStringLiteral("ControlID, DoorID, ListenPort should large than 0"));
                return;
            }
        }
    }
    // Two rows give count=2 and six entry keys numbered 0 and 1. After a deletion, higher-numbered
    // keys from an earlier save stay in the file, but loading stops at count and does not read
    // them.
    KeyValues keys = {{"count", std::to_string(rows)}};
    for (int n = 0; n < rows; ++n) {
        for (int column = 0; column < kColumns; ++column) {
            keys.emplace_back(Key(column, n), m_list->item(n, column)->text().toStdString());
        }
    }
    if (SaveKeys(this, kSection, keys)) {
        accept();
    }
}
