#pragma once
// The relay's state as one JSON document, for the status page and for whoever monitors it.

#include "server/ServerStats.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct RelayStats;

// What the counters do not hold, gathered by the caller.
struct StatusExtras {
    std::int64_t nNow = 0;        // SteadyNanos
    std::int64_t nWallNow = 0;    // seconds since the epoch
    std::vector<std::uint64_t> rowsPerMinute;  // the last hour, oldest first
    CServerStats::Census clients;
    std::vector<std::string> log;  // the recent log, oldest first
};

std::string StatusJson(const RelayStats& stats, const StatusExtras& extras);
