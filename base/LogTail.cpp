#include "base/LogTail.h"

void CLogTail::Add(std::string_view line)
{
    std::lock_guard lock(m_mutex);
    if (m_ring.size() < kLines) {
        m_ring.emplace_back(line);
        return;
    }
    m_ring[m_nNext].assign(line);
    m_nNext = (m_nNext + 1) % kLines;
}

std::vector<std::string> CLogTail::Lines() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    lines.reserve(m_ring.size());
    for (std::size_t i = 0; i < m_ring.size(); ++i) {
        lines.push_back(m_ring[(m_nNext + i) % m_ring.size()]);
    }
    return lines;
}
