#pragma once
// Holds publishing back while the scanner is in the middle of a burst of lines. A burst is when
// the TCP clients take their lines; publishing the same lines at the same time, and the broker's
// fan-out that follows, would compete with them for the processor on the relay's host. Lines are
// let go once no new line came for kQuiet, or once they were held for kMaxHold, whichever is
// first; from then on everything waiting goes, and the next line waits again. Publisher thread
// only.

#include <chrono>
#include <cstdint>
#include <optional>

class CBurstGate {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kQuiet{20};
    static constexpr std::chrono::milliseconds kMaxHold{1000};

    // nPushed: how many lines were queued so far; bWaiting: lines wait to be published. True when
    // they may be published now.
    bool MayPublish(Clock::time_point now, std::uint64_t nPushed, bool bWaiting);
    // While holding: when MayPublish may next say yes, for the publisher's wait.
    Clock::time_point NextCheck() const;

private:
    std::optional<Clock::time_point> m_holdStarted;  // from the first waiting line until none waits
    Clock::time_point m_lastNewLine;
    std::uint64_t m_nPushed = 0;
    bool m_bOpen = false;  // let go: everything waiting may be published
};
