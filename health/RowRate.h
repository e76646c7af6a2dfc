#pragma once
// Rows per minute over the last hour, from the scanner's running count of rows: a ring of the
// last minutes, closed by a tick each minute. Used on one thread (the status endpoint's).

#include <array>
#include <cstddef>
#include <cstdint>

class CRowRate {
public:
    static constexpr std::size_t kMinutes = 60;
    static constexpr std::int64_t kMinuteNanos = 60'000'000'000;

    // nNow: SteadyNanos; nRows: the running count of rows read then.
    CRowRate(std::int64_t nNow, std::uint64_t nRows);

    // Closes every minute that has ended by nNow; the rows since the last tick count for the
    // first of them, the minutes after it (the tick came late) for none.
    void Tick(std::int64_t nNow, std::uint64_t nRows);
    // When the minute under way ends: the next tick.
    std::int64_t MinuteEnd() const { return m_nMinuteStart + kMinuteNanos; }

    // The last kMinutes minutes, oldest first; the last is the minute under way, rows so far.
    std::array<std::uint64_t, kMinutes> Minutes(std::uint64_t nRows) const;

private:
    std::array<std::uint64_t, kMinutes> m_closed{};  // ring of closed minutes
    std::size_t m_nNext = 0;                          // where the next closed minute goes
    std::int64_t m_nMinuteStart;
    std::uint64_t m_nRowsAtStart;
};
