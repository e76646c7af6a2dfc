#pragma once
// How long the SQLite scanner waits before its next cycle. The scan interval, except after a
// change of the database's file: a change is reported before its commit can be read when a
// write-ahead log is synced to disk between its writing and the commit's publication, so after a
// wake the database is looked at again every 2 ms until new rows turn up (250 ms at most: a sync
// takes that long on a busy disk), then after doubling pauses, about a second in all, before the
// interval rules again.

#include <chrono>
#include <cstddef>

class CLookSchedule {
public:
    static constexpr std::size_t kDenseLooks = 125;
    static constexpr std::chrono::milliseconds kDensePause{2};
    static constexpr std::size_t kLooks = kDenseLooks + 8;  // then 4 ms ... 512 ms

    explicit CLookSchedule(int nScanInterval);
    // The scan interval from the next wait on.
    void SetInterval(int nScanInterval);

    // The longest wait before the next cycle; each call uses up one look.
    std::chrono::milliseconds NextWait();
    // A change of the file was reported: the looks start over.
    void Woken() { m_nLook = 0; }
    // A cycle found new rows: the dense looks are over.
    void FoundRows();

private:
    std::chrono::milliseconds m_interval;
    std::size_t m_nLook = kLooks;
};
