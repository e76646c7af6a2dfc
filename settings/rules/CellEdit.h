#pragma once
// The network dialog's in-place cell editing, whatever draws it: which cell is under edit, what a
// click in the grid or the editor's loss of focus does, and where the editor goes.

#include <optional>

struct GridCell {
    int nRow = -1;
    int nCol = -1;
    bool operator==(const GridCell&) const = default;
};

class CCellEdit {
public:
    // What the view does for one event, in this order: commit the editor's text into a cell and
    // destroy the editor; give the editor that is shown the focus; create an editor over a cell.
    struct Steps {
        std::optional<GridCell> commit;
        bool bFocusEditor = false;
        std::optional<GridCell> begin;
        bool operator==(const Steps&) const = default;
    };

    // A click in the grid; a row or column of -1 when it hits no cell.
    Steps Click(GridCell cell);
    // The editor lost the focus (a click anywhere outside it, a button pressed).
    Steps FocusLost();
    // A new opening: whatever was under edit is forgotten, not committed.
    void Reset() { m_editing.reset(); }

    // The cell under edit, while an editor is shown.
    std::optional<GridCell> Editing() const { return m_editing; }

private:
    std::optional<GridCell> m_editing;
};

// A rectangle in the grid's coordinates; right and bottom are outside it.
struct GridBox {
    int nLeft = 0;
    int nTop = 0;
    int nRight = 0;
    int nBottom = 0;
    int Width() const { return nRight - nLeft; }
    int Height() const { return nBottom - nTop; }
    bool operator==(const GridBox&) const = default;
};

// The editor's place: one pixel inside the cell on every side, as wide as the column (a column
// scrolled partly out of view still gets an editor of its whole width).
GridBox CellEditorBox(const GridBox& cell, int columnWidth);
