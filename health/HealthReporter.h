#pragma once
// Keeps the service manager informed on a thread of its own: the status line when it changed
// (at most once a second) and, when the manager runs a watchdog, a keep-alive every half
// interval while the relay makes progress. A relay that stalls gets no keep-alive, so the
// manager restarts it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

struct RelayStats;

class CHealthReporter {
public:
    // watchdog: the manager's interval; nullopt sends the status alone.
    CHealthReporter(const RelayStats& stats, std::optional<std::chrono::microseconds> watchdog);
    ~CHealthReporter();
    CHealthReporter(const CHealthReporter&) = delete;
    CHealthReporter& operator=(const CHealthReporter&) = delete;

private:
    void Report(std::stop_token token);

    // How long a network thread may stay silent or a scanner stay inside one cycle without a
    // watchdog: only the status line tells of it then.
    static constexpr std::chrono::seconds kStallWithoutWatchdog{60};
    static constexpr std::chrono::seconds kStatusPeriod{1};

    const RelayStats& m_stats;
    std::optional<std::chrono::microseconds> m_watchdog;
    std::mutex m_mutex;
    std::condition_variable_any m_stop;
    std::jthread m_thread;  // last: starts once everything it reads is made
};
