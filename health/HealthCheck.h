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

// A relay is healthy while it serves: it runs, at least one of the ports its routes name is open
// (when they name any), its network thread (when one runs) has stamped a heartbeat within `limit`
// and its scanner is not inside one cycle for longer than `limit`; a scanner that waits between
// cycles is healthy however long it waits. A stopped relay serves nothing, so it is not healthy:
// a service manager that watches it restarts it. nNow: SteadyNanos.
Health CheckHealth(const RelayStats& stats, std::int64_t nNow, std::chrono::nanoseconds limit);

// "running, ports 5001 5002 open, ports 5003 not open, 3 clients connected, last row 42 at
// 2026-12-16 06:30:01", or "stopped, Run tried again in 4 s", followed by the last database error
// and what stalls, when there is one.
std::string StatusLine(const RelayStats& stats, const Health& health);
