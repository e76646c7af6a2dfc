#pragma once
// The abstract scanner that the run controller holds.

#include "scanners/ScanStats.h"

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>

class ILogChannel;
class CScanWorker;

class CDBBase {
public:
    virtual ~CDBBase() = default;
    // 1 when the database is open and the worker thread runs, 0 otherwise.
    virtual int Start() = 0;
    // Ends the worker (returns after it has ended) and closes the database. Safe when never started.
    virtual void Stop() = 0;
    // Where the scanner counts rows, errors and cycles (it must outlive the scanner); called
    // before Start. Without it the scanner counts for itself.
    void SetStats(CScanStats* pStats) { m_pStats = pStats != nullptr ? pStats : &m_ownStats; }
    // Before Start: a stop of abandon, from any thread, makes a Start that waits for the database
    // give up and fail. A scanner whose Start does not wait may ignore it.
    void SetAbandon(std::stop_token abandon) { m_abandon = std::move(abandon); }
    // Any thread, while running: the pause between two polls, in seconds; the pause in progress
    // ends (a reload that changed only scan_interval keeps the scanner and its position).
    void SetScanInterval(int nSeconds)
    {
        m_nScanInterval.store(nSeconds, std::memory_order_relaxed);
        WakeWorker();
    }

protected:
    // The settings both scanners read at Start: scan_interval (into ScanInterval()), then dbname.
    // Logs and returns false when dbname is empty.
    bool ReadScanSettings(ILogChannel* pLogWnd, std::string& strDbName);
    int ScanInterval() const { return m_nScanInterval.load(std::memory_order_relaxed); }
    // Any thread: ends the worker's pause in progress.
    virtual void WakeWorker() = 0;
    // The last step of Start once the database is open: starts the worker running body and logs
    // the outcome. 1 when the worker runs, 0 when the platform refused a new thread.
    static int StartWorker(ILogChannel* pLogWnd, CScanWorker& worker, std::function<void()> body);
    CScanStats& Stats() { return *m_pStats; }
    const std::stop_token& Abandon() const { return m_abandon; }

private:
    CScanStats m_ownStats;
    CScanStats* m_pStats = &m_ownStats;
    std::stop_token m_abandon;
    std::atomic<int> m_nScanInterval{5};
};
