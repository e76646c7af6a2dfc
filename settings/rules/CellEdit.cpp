#include "settings/rules/CellEdit.h"

#include <utility>

CCellEdit::Steps CCellEdit::Click(GridCell cell)
{
    if (cell.nRow < 0 || cell.nCol < 0) {
        return FocusLost();
    }
    if (m_editing == cell) {
        return {std::nullopt, true, std::nullopt};
    }
    return {std::exchange(m_editing, cell), false, cell};
}

CCellEdit::Steps CCellEdit::FocusLost()
{
    return {std::exchange(m_editing, std::nullopt), false, std::nullopt};
}

GridBox CellEditorBox(const GridBox& cell, int columnWidth)
{
    return {cell.nLeft + 1, cell.nTop + 1, cell.nLeft + columnWidth - 1, cell.nBottom - 1};
}
