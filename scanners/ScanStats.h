#pragma once
// What a scanner counts and stamps for health reports and metrics. Written by the scanner's
// threads, read by any thread. The object outlives the scanners that write it, so counters go
// on across runs.

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

class CScanStats {
public:
    // Worker: a polling cycle (or a connection attempt) begins or ends. A cycle that completed
    // (no exception left it) and noted no error succeeded.
    void BeginCycle();
    void EndCycle(bool bCompleted);
    // A row was handed on: its id, and the wall clock then.
    void RowRead(std::int64_t nId);
    // A database error, worded as logged; the last one is kept until a cycle succeeds.
    void NoteError(std::string text);

    struct Snapshot {
        std::uint64_t nRows = 0;
        std::uint64_t nErrors = 0;
        std::optional<std::int64_t> lastRowId;
        std::int64_t nLastRowTime = 0;          // seconds since the epoch
        std::optional<std::int64_t> lastSuccess; // SteadyNanos of the last successful cycle's end
        std::optional<std::int64_t> cycleStart;  // SteadyNanos, while a cycle is in progress
        std::string lastError;                   // empty once a cycle succeeded
        std::string recentError;                 // the last error ever met, kept after success
        std::int64_t nRecentErrorTime = 0;       // seconds since the epoch; 0: none yet
    };
    Snapshot Take() const;

private:
    std::atomic<std::uint64_t> m_nRows{0};
    std::atomic<std::uint64_t> m_nErrors{0};
    std::atomic<std::int64_t> m_nLastRowId{-1};
    std::atomic<std::int64_t> m_nLastRowTime{0};
    std::atomic<std::int64_t> m_nLastSuccess{0};  // 0: none yet
    std::atomic<std::int64_t> m_nCycleStart{0};   // 0: between cycles
    std::uint64_t m_nErrorsAtStart = 0;           // worker only
    mutable std::mutex m_errorMutex;              // errors only: never on the row path
    std::string m_lastError;
    std::string m_recentError;
    std::int64_t m_nRecentErrorTime = 0;
};

// Marks one cycle for the scope it lives in; left by an exception, the cycle failed.
class CScanCycle {
public:
    explicit CScanCycle(CScanStats& stats) : m_stats(stats) { m_stats.BeginCycle(); }
    ~CScanCycle() { m_stats.EndCycle(!m_bEndedByStop && std::uncaught_exceptions() == m_nUncaught); }
    CScanCycle(const CScanCycle&) = delete;
    CScanCycle& operator=(const CScanCycle&) = delete;

    // A stop request ended the cycle early: it neither succeeded nor failed.
    void EndedByStop() noexcept { m_bEndedByStop = true; }

private:
    CScanStats& m_stats;
    int m_nUncaught = std::uncaught_exceptions();
    bool m_bEndedByStop = false;
};
