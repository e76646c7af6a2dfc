#include "health/HealthService.h"

#include "base/SteadyClock.h"
#include "health/HealthCheck.h"
#include "health/MetricsText.h"
#include "health/RelayStats.h"
#include "health/ServiceManager.h"
#include "settings/Profile.h"

#include <string>

CHealthService::CHealthService(ILogChannel* pLogWnd, RelayStats& stats)
    : m_stats(stats), m_bNotify(servicemanager::Present())
{
    if (m_bNotify) {
        const auto watchdog = servicemanager::WatchdogInterval();
        stats.server.bHeartbeat = watchdog.has_value();
        m_reporter.emplace(stats, watchdog);
    }
    const std::string listen = profile::GetString("status", "listen", "");
    if (!listen.empty()) {
        m_metrics.emplace(pLogWnd, [&stats] { return MetricsText(stats, SteadyNanos()); });
        if (!m_metrics->Start(listen)) {
            m_metrics.reset();
        }
    }
}

void CHealthService::Ready() const
{
    if (m_bNotify) {
        // The status of the run just begun goes with it, not a second later; nothing has had
        // time to stall yet, but a port may not be open.
        const Health health = CheckHealth(m_stats, SteadyNanos(), std::chrono::nanoseconds::max());
        servicemanager::Notify("READY=1\nSTATUS=" + StatusLine(m_stats, health));
    }
}

void CHealthService::Reloading() const
{
    if (m_bNotify) {
        servicemanager::Notify("RELOADING=1");
    }
}

void CHealthService::Stopping() const
{
    if (m_bNotify) {
        servicemanager::Notify("STOPPING=1");
    }
}
