/*
 * Judges from the relay's shared counters whether it still works, and renders the same counters as
 * a one-line status text. CheckHealth runs first, and its result is passed to StatusLine, which
 * appends the problem text when the verdict is unhealthy. Both only read the stats, but each takes
 * its own scan snapshot, so the status line can show a newer scan state than the one judged.
 */
#include "health/HealthCheck.h"

#include "health/RelayStats.h"

#include <ctime>
#include <string>

namespace {

constexpr char kNothingServes[] = "nothing serves";

std::string WholeSeconds(std::int64_t nNanos)
{
    // Integer division drops the fraction: 61,900,000,000 ns gives "61 s".
    return std::to_string(nNanos / 1'000'000'000) + " s";
}

std::string LocalTime(std::int64_t nSeconds)
{
    const std::time_t t = static_cast<std::time_t>(nSeconds);
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

} // namespace

// nNow must be in nanoseconds on the same clock as nHeartbeat and cycleStart, since they are
// subtracted directly. A silence exactly equal to the limit still passes.
Health CheckHealth(const RelayStats& stats, std::int64_t nNow, std::chrono::nanoseconds limit)
{
    Health health;
    const auto fault = [&health](const std::string& problem) {
        // Must read bHealthy before the next line clears it: the first problem replaces the text,
        // later ones are joined with a comma.
        health.problem = health.bHealthy ? problem : health.problem + ", " + problem;
        health.bHealthy = false;
    };
    if (!stats.bRunning) {
        fault(kNothingServes);
        return health;
    }
    bool bRouted = false;
    bool bOpen = false;
    stats.server.ForEachPort([&](int, const PortStats& port) {
        bRouted = bRouted || port.bRouted;
        bOpen = bOpen || (port.bRouted && port.bOpen);
    });
    // One open routed port is enough to pass, and having no routed port at all is not a fault.
    if (bRouted && !bOpen) {
        fault(kNothingServes);
    }
    const std::int64_t nLimit = limit.count();
    // Without a first heartbeat there is no time to measure from, so the thread is not judged yet.
    if (stats.server.bNetworkThread && stats.server.bHeartbeat) {
        if (const std::int64_t nSilent = nNow - stats.server.nHeartbeat; nSilent > nLimit) {
            fault("network thread silent for " + WholeSeconds(nSilent));
        }
    }
    const CScanStats::Snapshot scan = stats.scan.Take();
    if (scan.cycleStart && nNow - *scan.cycleStart > nLimit) {
        fault("scanner inside one query for " + WholeSeconds(nNow - *scan.cycleStart));
    }
    return health;
}

std::string StatusLine(const RelayStats& stats, const Health& health)
{
    const CScanStats::Snapshot scan = stats.scan.Take();
    std::string line = stats.bRunning ? "running" : "stopped";
    if (stats.bRunning) {
        std::string open;
        std::string closed;
        std::uint64_t nClients = 0;
        stats.server.ForEachPort([&](int nPort, const PortStats& port) {
            // An open port is listed even when unrouted; a closed one only if it is routed.
            if (port.bOpen) {
                open += ' ' + std::to_string(nPort);
            } else if (port.bRouted) {
                closed += ' ' + std::to_string(nPort);
            }
            nClients += port.nClients.load(std::memory_order_relaxed);
        });
        if (!open.empty()) {
            line += ", ports" + open + " open";
        }
        if (!closed.empty()) {
            line += ", ports" + closed + " not open";
        }
        if (open.empty() && closed.empty()) {
            line += ", no port open";
        }
        line += ", " + std::to_string(nClients) + " clients connected";
        if (scan.lastRowId) {
            line += ", last row " + std::to_string(*scan.lastRowId) + " at " + LocalTime(scan.nLastRowTime);
        } else {
            line += ", no row yet";
        }
    }
    if (const long long nRetry = stats.nRunRetrySeconds; !stats.bRunning && nRetry != 0) {
        line += ", Run tried again in " + std::to_string(nRetry) + " s";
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
