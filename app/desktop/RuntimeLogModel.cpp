#include "app/desktop/RuntimeLogModel.h"

#include <QFontMetrics>

namespace {

QString ToQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

CRuntimeLogModel::CRuntimeLogModel(const QFont& font, QObject* parent)
    : QAbstractListModel(parent), m_font(font)
{
}

int CRuntimeLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_nPublished;
}

QVariant CRuntimeLogModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= m_nPublished) {
        return {};
    }
    return ToQString(Line(index.row()));
}

void CRuntimeLogModel::Append(std::string_view prefix, std::string_view text)
{
    // Only a line longer in bytes than every earlier one is measured: cheap, and close enough
    // for text of one script.
    if (m_lines.Append(prefix, text)) {
        m_nLongestWidth = QFontMetrics(m_font).horizontalAdvance(ToQString(Line(LineCount() - 1)));
    }
}

void CRuntimeLogModel::Publish()
{
    const int total = LineCount();
    if (total == m_nPublished) {
        return;
    }
    // With 3 rows published and 5 stored, rows 3 to 4 are announced. The count changes between the
    // begin and end calls, as Qt requires.
    beginInsertRows({}, m_nPublished, total - 1);
    m_nPublished = total;
    endInsertRows();
}

void CRuntimeLogModel::Clear()
{
    beginResetModel();
    m_lines.Clear();
    m_nPublished = 0;
    m_nLongestWidth = 0;
    endResetModel();
}
