/*
 * Loops on its own thread, checking progress, sending a keep-alive when one is due and sending the
 * status text when it differs from the last one sent. The thread starts during construction;
 * destruction requests a stop, which wakes the wait.
 */
#include "health/HealthReporter.h"

#include "base/SteadyClock.h"
#include "health/HealthCheck.h"
#include "health/RelayStats.h"
#include "health/ServiceManager.h"

#include <algorithm>
#include <string>

using Clock = std::chrono::steady_clock;

CHealthReporter::CHealthReporter(const RelayStats& stats, std::optional<std::chrono::microseconds> watchdog)
    : m_stats(stats), m_watchdog(watchdog), m_thread([this](std::stop_token token) { Report(token); })
{
}

CHealthReporter::~CHealthReporter()
{
    // This only asks; the join follows when m_thread is destroyed, before the mutex and condition
    // variable it uses.
    m_thread.request_stop();
}

void CHealthReporter::Report(std::stop_token token)
{
    const std::chrono::nanoseconds limit =
        m_watchdog ? std::chrono::nanoseconds(*m_watchdog) : std::chrono::nanoseconds(kStallWithoutWatchdog);
    // A 30 s watchdog gives a keep-alive every 15 s and a tick of 1 s; a 1 s watchdog shortens
    // both to 0.5 s.
    const std::chrono::nanoseconds keepAlive = m_watchdog ? limit / 2 : std::chrono::nanoseconds::max();
    const std::chrono::nanoseconds tick = std::min<std::chrono::nanoseconds>(kStatusPeriod, keepAlive);
    std::string sent;
    Clock::time_point statusSent{};
    Clock::time_point nextKeepAlive = Clock::now();
    std::unique_lock lock(m_mutex);
    do {
        const Clock::time_point now = Clock::now();
        const Health health = CheckHealth(m_stats, SteadyNanos(), limit);
        if (m_watchdog && health.bHealthy && now >= nextKeepAlive) {
            servicemanager::Notify("WATCHDOG=1");
            nextKeepAlive = now + keepAlive;
        }
        std::string status = StatusLine(m_stats, health);
        // A change that comes too early is not lost: it still differs from `sent` on a later tick.
        if (status != sent && now - statusSent >= kStatusPeriod) {
            servicemanager::Notify("STATUS=" + status);
            sent = std::move(status);
            statusSent = now;
        }
        // While unhealthy, nextKeepAlive may already have passed, and waiting for it would make
        // the loop spin.
        const Clock::time_point until = m_watchdog && health.bHealthy ? std::min(now + tick, nextKeepAlive) : now + tick;
        // Only a stop ends the wait early.
        m_stop.wait_until(lock, token, until, [] { return false; });
    } while (!token.stop_requested());
}
