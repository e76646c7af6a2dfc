#include "health/RowRate.h"

CRowRate::CRowRate(std::int64_t nNow, std::uint64_t nRows) : m_nMinuteStart(nNow), m_nRowsAtStart(nRows) {}

void CRowRate::Tick(std::int64_t nNow, std::uint64_t nRows)
{
    // An hour of minutes at most: older ones are overwritten anyway.
    for (std::size_t nClosed = 0; nNow >= MinuteEnd() && nClosed < kMinutes; ++nClosed) {
        m_closed[m_nNext] = nRows - m_nRowsAtStart;
        m_nNext = (m_nNext + 1) % kMinutes;
        m_nRowsAtStart = nRows;
        m_nMinuteStart += kMinuteNanos;
    }
    if (nNow >= MinuteEnd()) {
        m_nMinuteStart = nNow - (nNow - m_nMinuteStart) % kMinuteNanos;
    }
}

std::array<std::uint64_t, CRowRate::kMinutes> CRowRate::Minutes(std::uint64_t nRows) const
{
    std::array<std::uint64_t, kMinutes> minutes{};
    // The oldest closed minute drops out to make room for the one under way.
    for (std::size_t i = 0; i + 1 < kMinutes; ++i) {
        minutes[i] = m_closed[(m_nNext + 1 + i) % kMinutes];
    }
    minutes[kMinutes - 1] = nRows - m_nRowsAtStart;
    return minutes;
}
