#pragma once
// The pause before trying again something that failed (a Run, a port that would not open): it
// doubles from a second with each failure, up to a minute, so a fault that clears soon costs
// little wait and one that lasts costs the log a line a minute.

#include <algorithm>
#include <chrono>

// nFailures: how many tries failed in a row (1 after the first failure).
inline std::chrono::seconds RetryPause(int nFailures)
{
    constexpr int kLongestSeconds = 60;
    const int nDoublings = std::clamp(nFailures - 1, 0, 6);
    return std::chrono::seconds(std::min(1 << nDoublings, kLongestSeconds));
}
