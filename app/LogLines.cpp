#include "app/LogLines.h"

#include <algorithm>

namespace {

// Blocks are allocated once at this size (larger only for a longer line) and never move.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

} // namespace

bool CLogLines::Append(std::string_view prefix, std::string_view text)
{
    const std::size_t length = prefix.size() + text.size();
    if (m_blocks.empty() || m_blocks.back().capacity() - m_blocks.back().size() < length) {
        m_blocks.emplace_back().reserve(std::max(kBlockSize, length));
    }
    std::string& block = m_blocks.back();
    m_lines.push_back({static_cast<std::uint32_t>(m_blocks.size() - 1), static_cast<std::uint32_t>(block.size()),
                       static_cast<std::uint32_t>(length)});
    block.append(prefix).append(text);
    if (length <= m_nLongestLine) {
        return false;
    }
    m_nLongestLine = length;
    return true;
}

void CLogLines::Clear()
{
    m_blocks = {};
    m_lines = {};
    m_nLongestLine = 0;
}

std::string_view CLogLines::Line(std::size_t index) const
{
    const LineRef& ref = m_lines[index];
    return std::string_view(m_blocks[ref.block]).substr(ref.offset, ref.length);
}
