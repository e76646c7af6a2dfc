#pragma once
// A client connected to the built relay throughout, a writer committing punches at a steady rate,
// and the relay reloaded at a steady pace with settings that change around the client's route
// (another route and port coming and going, the allow list, scan_interval): what the client got.
// Shared by the reload test (seconds) and the reload benchmark (a minute).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace testkit {

struct ReloadStormOptions {
    std::filesystem::path binary;  // the relay
    std::chrono::milliseconds duration{3000};
    std::chrono::milliseconds reloadEvery{100};
    int nPunchesPerSecond = 1000;
};

struct ReloadStormResult {
    bool bStarted = false;         // the relay served the client before the storm began
    std::size_t nCommitted = 0;    // punches committed during the storm
    std::size_t nReceived = 0;     // of them, lines the client got (duplicates included)
    std::size_t nLost = 0;         // committed, never received
    std::size_t nDuplicated = 0;   // received more than once
    bool bInOrder = true;          // every line after the one before it
    std::size_t nDisconnects = 0;  // the client's connection ended
    std::size_t nReloadsSent = 0;
    std::size_t nReloadsApplied = 0;  // "Reload applied" lines logged
    std::string strLog;            // the relay's log
};

ReloadStormResult RunReloadStorm(const ReloadStormOptions& options);

} // namespace testkit
