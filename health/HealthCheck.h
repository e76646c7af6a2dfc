#pragma once
// Whether the relay makes progress, and the one-line status shown to the service manager.

#include <chrono>
#include <cstdint>
#include <string>

struct RelayStats;

struct Health {
    bool bHealthy = true;
    std::string problem;  // what stalls, when not healthy
};

// A running relay is healthy while its network thread (when one runs) has stamped a heartbeat
// within `limit` and its scanner is not inside one cycle for longer than `limit`; a scanner that
// waits between cycles is healthy however long it waits. A stopped relay is healthy: it is idle,
// not stuck. nNow: SteadyNanos.
Health CheckHealth(const RelayStats& stats, std::int64_t nNow, std::chrono::nanoseconds limit);

// "running, ports 5001 5002 open, 3 clients connected, last row 42 at 2026-12-16 06:30:01",
// followed by the last database error and what stalls, when there is one.
std::string StatusLine(const RelayStats& stats, const Health& health);
