#pragma once
// The health reports of the headless service, for the life of the process: notifications to
// the service manager when one started the relay, and the metrics endpoint when the settings
// file's [status] listen names an address. Without either, nothing of it runs.

#include "health/HealthReporter.h"
#include "health/MetricsServer.h"

#include <optional>

class ILogChannel;
struct RelayStats;

class CHealthService {
public:
    // Made before the first run: asks the server for heartbeats when a watchdog runs.
    CHealthService(ILogChannel* pLogWnd, RelayStats& stats);

    // Around each run: start-up or a reload is complete, a reload begins, the process ends.
    void Ready() const;
    void Reloading() const;
    void Stopping() const;

private:
    const RelayStats& m_stats;
    bool m_bNotify;
    std::optional<CHealthReporter> m_reporter;
    std::optional<CMetricsServer> m_metrics;
};
