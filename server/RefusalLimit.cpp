/*
 * A ring of the last admission times forms a sliding window: once it is full, a line is admitted
 * only when the oldest of them is at least one second old, and then replaces it.
 */
#include "server/RefusalLimit.h"

namespace {

constexpr auto kWindow = std::chrono::seconds(1);

} // namespace

bool CRefusalLimit::Admit(Clock::time_point now)
{
    if (m_nFilled == m_admitted.size() && now < NextOpening()) {
        ++m_nUnlogged;
        return false;
    }
    m_admitted[m_nNext] = now;
    m_nNext = (m_nNext + 1) % m_admitted.size();
    if (m_nFilled < m_admitted.size()) {
        ++m_nFilled;
    }
    return true;
}

std::uint64_t CRefusalLimit::TakeUnlogged()
{
    const std::uint64_t nTaken = m_nUnlogged;
    m_nUnlogged = 0;
    return nTaken;
}

CRefusalLimit::Clock::time_point CRefusalLimit::NextOpening() const
{
    return m_admitted[m_nNext] + kWindow;
}
