#include "server/mqtt/BurstGate.h"

#include <algorithm>

bool CBurstGate::MayPublish(Clock::time_point now, std::uint64_t nPushed, bool bWaiting)
{
    if (!bWaiting) {
        m_holdStarted.reset();
        m_bOpen = false;
        m_nPushed = nPushed;
        return true;
    }
    if (m_bOpen) {
        return true;
    }
    // The wait is sampled, not told of each line: a line counts as new when it was first seen.
    if (!m_holdStarted || nPushed != m_nPushed) {
        m_nPushed = nPushed;
        m_lastNewLine = now;
        if (!m_holdStarted) {
            m_holdStarted = now;
        }
    }
    m_bOpen = now - m_lastNewLine >= kQuiet || now - *m_holdStarted >= kMaxHold;
    return m_bOpen;
}

CBurstGate::Clock::time_point CBurstGate::NextCheck() const
{
    if (!m_holdStarted || m_bOpen) {
        return Clock::time_point::max();
    }
    return std::min(m_lastNewLine + kQuiet, *m_holdStarted + kMaxHold);
}
