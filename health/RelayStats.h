#pragma once
// Everything the health reports and the metrics read: the server's and the scanner's counters
// and the run state. Owned by the run controller, so it outlives every run.

#include "scanners/ScanStats.h"
#include "server/ServerStats.h"

#include <atomic>

struct RelayStats {
    CServerStats server;
    CScanStats scan;
    std::atomic<bool> bRunning{false};
    // While stopped after a failed Run that will be tried again: the pause before that try.
    std::atomic<long long> nRunRetrySeconds{0};
};
