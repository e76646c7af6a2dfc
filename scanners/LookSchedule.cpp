/*
 * Turns the count of looks since the last wake into the next wait, capped by the scan interval.
 */
#include "scanners/LookSchedule.h"

#include <algorithm>
#include <cstdint>

CLookSchedule::CLookSchedule(int nScanInterval) : m_interval(0) { SetInterval(nScanInterval); }

void CLookSchedule::SetInterval(int nScanInterval)
{
    m_interval = std::chrono::milliseconds(nScanInterval > 0 ? std::int64_t{nScanInterval} * 1000 : 0);
}

std::chrono::milliseconds CLookSchedule::NextWait()
{
    if (m_nLook >= kLooks) {
        return m_interval;
    }
    const std::size_t nLook = m_nLook++;
    // Look 125 gives 2 ms * (2 << 0) = 4 ms, look 132 gives 2 ms * (2 << 7) = 512 ms.
    const auto pause = nLook < kDenseLooks ? kDensePause : kDensePause * (2 << (nLook - kDenseLooks));
    return std::min(m_interval, pause);
}

// max never moves the count back, so rows found later don't restart the looks.
void CLookSchedule::FoundRows() { m_nLook = std::max(m_nLook, kDenseLooks); }
