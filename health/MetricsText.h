#pragma once
// The relay's counters in the Prometheus text exposition format (version 0.0.4).

#include <cstdint>
#include <string>

struct RelayStats;

// nNow: SteadyNanos, for the age of the last successful scan cycle.
std::string MetricsText(const RelayStats& stats, std::int64_t nNow);
