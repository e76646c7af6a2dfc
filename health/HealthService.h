#pragma once
// The health reports of the headless service, for the life of the process: notifications to
// the service manager when one started the relay, and the status endpoint (metrics, the status
// page and its JSON) when the settings file's [status] listen names an address. Without either,
// nothing of it runs.

#include "health/HealthReporter.h"
#include "health/MetricsServer.h"
#include "health/RowRate.h"

#include <optional>

class CLogTail;
class ILogChannel;
struct RelayStats;

class CHealthService {
public:
    // Made before the first run: asks the server for heartbeats when a watchdog runs. pTail: the
    // recent log the status page shows (it must outlive this object), or none.
    CHealthService(ILogChannel* pLogWnd, RelayStats& stats, const CLogTail* pTail = nullptr);

    // Around each run: start-up or a reload is complete, a reload begins, the process ends.
    void Ready() const;
    void Reloading() const;
    void Stopping() const;

private:
    std::string StatusDocument();

    const RelayStats& m_stats;
    const CLogTail* m_pTail;
    bool m_bNotify;
    std::optional<CHealthReporter> m_reporter;
    CRowRate m_rowRate;  // the status endpoint's thread only
    std::optional<CMetricsServer> m_metrics;  // last: its thread uses the members above
};
