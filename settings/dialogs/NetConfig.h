#pragma once
// "Network Configuration": the route entries (ControlID, DoorID, ListenPort) as a three-column
// grid whose cells are edited in place; loaded from the settings file at each opening, checked
// and written back as a whole on OK.

#include <QDialog>
#include <QPointer>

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

    void BeginEdit(int nRow, int nCol);
    // Commits the cell under edit and leaves editing; also what the editor's focus loss does.
    void EndEdit();
    // Puts the editor's text into the cell under edit and destroys the editor.
    void CommitEdit();
    void AppendRow(const QString& controlId, const QString& doorId, const QString& listenPort);

    QTableWidget* m_list;
    int m_nRow = -1;
    int m_nCol = -1;
    QPointer<QLineEdit> m_edit;  // exists only while a cell is under edit
    bool m_bEditing = false;
};
