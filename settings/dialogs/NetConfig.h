#pragma once
// "Network Configuration": the route entries (ControlID, DoorID, ListenPort) as a three-column
// grid whose cells are edited in place. A view over netconfig:: and CCellEdit (settings/rules),
// which load, check and write the rows and decide what each click does.

#include "settings/rules/CellEdit.h"
#include "settings/rules/NetConfigRules.h"

#include <QDialog>
#include <QPointer>

#include <vector>

class QLineEdit;
class QTableWidget;

class CNetConfig : public QDialog {
    Q_OBJECT

public:
    enum { IDC_ADD = 1000, IDC_DELETE = 1001, IDC_LIST = 1005, IDC_CELL_EDIT = 1006 };

    explicit CNetConfig(QWidget* parent = nullptr);

    // Loads the grid from the settings file and runs the dialog modally.
    int DoModal();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnInitDialog();
    // A click in the grid; nRow is -1 when the click hits no row.
    void OnClickList(int nRow, int nCol);
    void OnAdd();
    void OnDelete();
    void OnOK();

    // Carries out what the cell-edit state decided, in its order.
    void Apply(const CCellEdit::Steps& steps);
    void BeginEdit(GridCell cell);
    // Puts the editor's text into cell and destroys the editor.
    void CommitEdit(GridCell cell);
    // Destroys the editor without a word to the cell.
    void DropEditor();
    void AppendRow(const netconfig::Row& row);
    std::vector<netconfig::Row> Rows() const;

    QTableWidget* m_list;
    CCellEdit m_cellEdit;
    QPointer<QLineEdit> m_edit;  // exists only while a cell is under edit
};
