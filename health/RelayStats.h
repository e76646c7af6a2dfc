#pragma once
// Everything the health reports, the metrics and the status page read: the server's, the
// scanner's and the publisher's counters and the run state. Owned by the run controller, so it
// outlives every run.

#include "scanners/ScanStats.h"
#include "server/ServerStats.h"
#include "base/MqttStats.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

struct RelayStats {
    CServerStats server;
    CScanStats scan;
    CMqttStats mqtt;
    std::atomic<bool> bRunning{false};
    // While stopped after a failed Run that will be tried again: the pause before that try.
    std::atomic<long long> nRunRetrySeconds{0};
    // When bRunning last changed (or the process started): seconds since the epoch.
    std::atomic<std::int64_t> nStateSince{WallSeconds()};

    void SetRunning(bool bNow)
    {
        if (bRunning.exchange(bNow) != bNow) {
            nStateSince = WallSeconds();
        }
    }

    // The database of the current (or last) run: its kind and its name with every secret masked.
    struct Database {
        std::string strKind;
        std::string strName;
    };
    void SetDatabase(Database database)
    {
        std::lock_guard lock(m_databaseMutex);
        m_database = std::move(database);
    }
    Database TakeDatabase() const
    {
        std::lock_guard lock(m_databaseMutex);
        return m_database;
    }

    static std::int64_t WallSeconds()
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

private:
    mutable std::mutex m_databaseMutex;
    Database m_database;
};
