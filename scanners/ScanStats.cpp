/*
 * Keeps row and error counts and cycle stamps in atomics, and the error texts under a mutex.
 * BeginCycle remembers the error count and EndCycle compares it, so an error noted in between
 * denies the cycle its success. Take reads the atomics one by one, so a snapshot can mix values
 * from slightly different moments.
 */
#include "scanners/ScanStats.h"

#include "base/SteadyClock.h"

#include <chrono>

namespace {

std::int64_t WallSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void CScanStats::BeginCycle()
{
    m_nErrorsAtStart = m_nErrors.load(std::memory_order_relaxed);
    m_nCycleStart = SteadyNanos();
}

void CScanStats::EndCycle(bool bCompleted)
{
    const std::int64_t nNow = SteadyNanos();
    // With 3 errors at the start and 4 now, the last error stays and no success is stamped, even
    // though the cycle completed.
    if (bCompleted && m_nErrors.load(std::memory_order_relaxed) == m_nErrorsAtStart) {
        {
            std::lock_guard lock(m_errorMutex);
            m_lastError.clear();
        }
        m_nLastSuccess = nNow;
    }
    // Cleared after failed cycles too, since 0 tells Take that none is in progress.
    m_nCycleStart = 0;
}

void CScanStats::RowRead(std::int64_t nId)
{
    m_nRows.fetch_add(1, std::memory_order_relaxed);
    m_nLastRowId.store(nId, std::memory_order_relaxed);
    m_nLastRowTime.store(WallSeconds(), std::memory_order_relaxed);
}

void CScanStats::NoteError(std::string text)
{
    {
        std::lock_guard lock(m_errorMutex);
        // Copied first, because the text is moved away two lines below.
        m_recentError = text;
        m_nRecentErrorTime = WallSeconds();
        m_lastError = std::move(text);
    }
    m_nErrors.fetch_add(1, std::memory_order_relaxed);
}

CScanStats::Snapshot CScanStats::Take() const
{
    Snapshot snapshot;
    snapshot.nRows = m_nRows.load(std::memory_order_relaxed);
    snapshot.nErrors = m_nErrors.load(std::memory_order_relaxed);
    // The id starts at -1, so a negative id reads as no row yet.
    if (const std::int64_t nId = m_nLastRowId.load(std::memory_order_relaxed); nId >= 0) {
        snapshot.lastRowId = nId;
        snapshot.nLastRowTime = m_nLastRowTime.load(std::memory_order_relaxed);
    }
    if (const std::int64_t nSuccess = m_nLastSuccess; nSuccess != 0) {
        snapshot.lastSuccess = nSuccess;
    }
    if (const std::int64_t nStart = m_nCycleStart; nStart != 0) {
        snapshot.cycleStart = nStart;
    }
    std::lock_guard lock(m_errorMutex);
    snapshot.lastError = m_lastError;
    snapshot.recentError = m_recentError;
    snapshot.nRecentErrorTime = m_nRecentErrorTime;
    return snapshot;
}
