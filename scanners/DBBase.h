#pragma once
// The abstract scanner that the run controller holds.

#include "scanners/ScanStats.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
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
    // Before Start: the worker continues after row nId instead of probing for the highest id. A
    // position above the highest id is replaced by a probe; when more than nLimit rows follow it,
    // only the last nLimit are handed on. Both are logged.
    void ResumeAfter(int nId, int nLimit);
    // Any thread: the id after which the worker goes on, the last row handed on once rows came;
    // empty until the worker has taken its start.
    std::optional<int> Position() const noexcept;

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
    // Worker: a row has been handed on (after its Send), or the worker's start was taken.
    void SetPosition(int nId) noexcept { m_nPosition.store(nId, std::memory_order_release); }

    // The scanner's queries of its watched table that a resume needs. Each may throw; what it
    // throws leaves the resume to be tried again.
    struct ResumeQueries {
        // The id of the n-th row from the end among those above `after` (1: the highest); empty
        // when fewer rows are there.
        std::function<std::optional<int>(int after, int n)> nthFromEnd;
        // How many rows have an id above `after` and at most `upTo`.
        std::function<long long(int after, int upTo)> countRows;
    };
    // Worker, where the probe has found nMaxId: the id to continue after, which becomes the
    // position. Without a resume position, or once one was taken, that is nMaxId.
    int StartingId(ILogChannel* pLogWnd, int nMaxId, const ResumeQueries& queries);

private:
    CScanStats m_ownStats;
    CScanStats* m_pStats = &m_ownStats;
    std::stop_token m_abandon;
    std::atomic<int> m_nScanInterval{5};
    struct Resume {
        int nAfter;
        int nLimit;
    };
    std::optional<Resume> m_resume;  // set before Start, taken by the worker
    static constexpr std::int64_t kNoPosition = INT64_MIN;
    std::atomic<std::int64_t> m_nPosition{kNoPosition};
};
