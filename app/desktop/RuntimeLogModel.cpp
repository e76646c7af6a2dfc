/*
 * Keeps log lines as bytes in large string blocks, with an index of block, offset and length per
 * line, and serves them to Qt list views. Append only stores; rows appear once Publish announces
 * the backlog, so rowCount can lag behind LineCount. Text becomes a QString when a view asks for
 * it or its width is measured.
 */
#include "app/desktop/RuntimeLogModel.h"

#include <QFontMetrics>

#include <algorithm>

namespace {

// Blocks are allocated once at this size (larger only for a longer line) and never move.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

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

std::string_view CRuntimeLogModel::Line(int index) const
{
    const LineRef& ref = m_lines[static_cast<std::size_t>(index)];
    // The view points into the block's own buffer, so it holds until Clear.
    return std::string_view(m_blocks[ref.block]).substr(ref.offset, ref.length);
}

void CRuntimeLogModel::Append(std::string_view prefix, std::string_view text)
{
    const std::size_t length = prefix.size() + text.size();
    // A line goes whole into the last block or opens a new one, since growing a string could move
    // its text: with 76 bytes left, an 80-byte line starts a new block.
    if (m_blocks.empty() || m_blocks.back().capacity() - m_blocks.back().size() < length) {
        m_blocks.emplace_back().reserve(std::max(kBlockSize, length));
    }
    std::string& block = m_blocks.back();
    const LineRef ref{static_cast<std::uint32_t>(m_blocks.size() - 1),
                      static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(length)};
    block.append(prefix).append(text);
    m_lines.push_back(ref);
    // Only a line longer in bytes than every earlier one is measured: cheap, and close enough
    // for text of one script.
    if (length > m_nLongestLine) {
        m_nLongestLine = length;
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
    m_blocks = {};
    m_lines = {};
    m_nPublished = 0;
    // Left at the old value, this would keep shorter new lines from being measured.
    m_nLongestLine = 0;
    m_nLongestWidth = 0;
    endResetModel();
}
