#pragma once
// How many refused connections the log shows: at most kLinesPerSecond lines in any one second,
// however many connections are refused; the rest are only counted, and the count is reported once
// lines are admitted again. Times are handed in, so the limit runs on any clock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

class CRefusalLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kLinesPerSecond = 10;

    // Whether the refusal at `now` may be logged; if not, it is counted.
    bool Admit(Clock::time_point now);
    // Refusals counted and not reported yet.
    std::uint64_t Unlogged() const { return m_nUnlogged; }
    // Returns the refusals counted so far and starts counting afresh.
    std::uint64_t TakeUnlogged();
    // The first moment at which a refusal would be admitted again (while the limit is reached).
    Clock::time_point NextOpening() const;

private:
    // The times of the last admitted lines; once full, m_nNext is the oldest of them.
    std::array<Clock::time_point, kLinesPerSecond> m_admitted{};
    std::size_t m_nNext = 0;
    std::size_t m_nFilled = 0;
    std::uint64_t m_nUnlogged = 0;
};
