/*
 * Judges from shared counters whether a running relay has stalled, and words the counters and that
 * verdict as a single line of text. Nothing is kept between calls: the caller supplies the stats
 * and the time, then passes the resulting Health on to be appended to the line. Both functions
 * take their own scan snapshot, so the verdict and the rest of the line can describe slightly
 * different moments.
 */
#include "health/HealthCheck.h"

#include "health/RelayStats.h"

#include <ctime>
#include <string>

namespace {

std::string WholeSeconds(std::int64_t nNanos)
{
    // Integer division drops the fraction: 61'900'000'000 ns gives "61 s".
    return std::to_string(nNanos / 1'000'000'000) + " s";
}

std::string LocalTime(std::int64_t nSeconds)
{
    const std::time_t t = static_cast<std::time_t>(nSeconds);
    std::tm parts{};
    // The reentrant form fills the caller's struct, as status lines can be built on more than one
    // thread.
    localtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

} // namespace

Health CheckHealth(const RelayStats& stats, std::int64_t nNow, std::chrono::nanoseconds limit)
{
    Health health;
    if (!stats.bRunning) {
        return health;
    }
    const std::int64_t nLimit = limit.count();
    if (stats.server.bNetworkThread && stats.server.bHeartbeat) {
        // Without both flags an old stamp proves nothing, so silence is judged only when a thread
        // runs and heartbeats were asked for.
        const std::int64_t nSilent = nNow - stats.server.nHeartbeat;
        if (nSilent > nLimit) {
            health = {false, "network thread silent for " + WholeSeconds(nSilent)};
        }
    }
    const CScanStats::Snapshot scan = stats.scan.Take();
    if (scan.cycleStart && nNow - *scan.cycleStart > nLimit) {
        const std::string stuck = "scanner inside one query for " + WholeSeconds(nNow - *scan.cycleStart);
        // A second stall is joined to the first: "network thread silent for 61 s, scanner inside
        // one query for 75 s".
        health.problem = health.bHealthy ? stuck : health.problem + ", " + stuck;
        health.bHealthy = false;
    }
    return health;
}

std::string StatusLine(const RelayStats& stats, const Health& health)
{
    const CScanStats::Snapshot scan = stats.scan.Take();
    std::string line = stats.bRunning ? "running" : "stopped";
    if (stats.bRunning) {
        std::string ports;
        std::uint64_t nClients = 0;
        stats.server.ForEachPort([&](int nPort, const PortStats& port) {
            if (port.bOpen) {
                ports += ' ' + std::to_string(nPort);
            }
            // Counted outside the open test, so clients still connected to a closed port stay in
            // the total.
            nClients += port.nClients.load(std::memory_order_relaxed);
        });
        line += ports.empty() ? ", no port open" : ", ports" + ports + " open";
        line += ", " + std::to_string(nClients) + " clients connected";
        if (scan.lastRowId) {
            line += ", last row " + std::to_string(*scan.lastRowId) + " at " + LocalTime(scan.nLastRowTime);
        } else {
            line += ", no row yet";
        }
    }
    if (!scan.lastError.empty()) {
        line += ", database error: " + scan.lastError;
    }
    if (!health.bHealthy) {
        line += ", " + health.problem;
    }
    // One line: a line break would end the status and start another assignment.
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}
