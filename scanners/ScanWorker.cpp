/*
 * Runs one worker thread and lets other threads wake it, stop it or cancel its query. m_mutex
 * guards the wake and end flags, m_queryMutex the pointer to the current cancel function. Stop
 * never holds both, so a slow cancel does not block the worker's waits.
 */
#include "scanners/ScanWorker.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

bool CScanWorker::Start(std::function<void()> body)
{
    if (m_thread.joinable()) {
        return false;
    }
    try {
        m_thread = std::thread([this, body = std::move(body)] {
            body();
            {
                std::lock_guard lock(m_mutex);
                m_bEnded = true;
            }
            m_ended.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CScanWorker::Stop()
{
    // Requested before the cancel, so that a worker whose query fails already finds StopRequested
    // true.
    m_stop.request_stop();
    if (!m_thread.joinable()) {
        return;
    }
    for (;;) {
        CancelQuery();
        std::unique_lock lock(m_mutex);
        if (m_ended.wait_for(lock, kCancelRepeat, [this] { return m_bEnded; })) {
            break;
        }
    }
    m_thread.join();
}

void CScanWorker::CancelQuery()
{
    // Held during the call, so ~CQuery waits for a running cancel before its captures can go.
    std::lock_guard lock(m_queryMutex);
    if (m_pQueryCancel != nullptr) {
        (*m_pQueryCancel)();
    }
}

CScanWorker::CQuery::CQuery(CScanWorker& worker, std::function<void()> cancel)
    : m_worker(worker), m_cancel(std::move(cancel))
{
    std::lock_guard lock(m_worker.m_queryMutex);
    // One pointer holds one query: a second CQuery would replace the first and clear the pointer
    // on leaving.
    m_worker.m_pQueryCancel = &m_cancel;
}

CScanWorker::CQuery::~CQuery()
{
    std::lock_guard lock(m_worker.m_queryMutex);
    m_worker.m_pQueryCancel = nullptr;
}

void CScanWorker::Wake(bool bSettled)
{
    {
        std::lock_guard lock(m_mutex);
        m_bWoken = true;
        m_bSettled = bSettled;
    }
    m_wake.notify_all();
}

bool CScanWorker::Wait(int nSeconds)
{
    return WaitFor(std::chrono::milliseconds(nSeconds > 0 ? std::int64_t{nSeconds} * 1000 : 0)) != WaitEnd::Stopped;
}

CScanWorker::WaitEnd CScanWorker::WaitFor(std::chrono::milliseconds longest)
{
    std::unique_lock lock(m_mutex);
    const std::stop_token token = m_stop.get_token();
    const bool bWoken = m_wake.wait_for(lock, token, std::max(longest, std::chrono::milliseconds(0)),
                                        [this] { return m_bWoken; });
    if (bWoken) {
        Settle(lock, token);
    }
    // Whatever woke the worker until now is seen by the cycle that follows.
    m_bWoken = false;
    m_bSettled = false;
    // Tested last so that a stop wins over a wake, even when it came during Settle.
    if (token.stop_requested()) {
        return WaitEnd::Stopped;
    }
    return bWoken ? WaitEnd::Woken : WaitEnd::Elapsed;
}

// Each wake restarts the quiet time: wakes at 0, 1 and 2 ms end the wait at 4 ms, and wakes
// without a pause end it at 25.
void CScanWorker::Settle(std::unique_lock<std::mutex>& lock, const std::stop_token& token)
{
    const auto latest = std::chrono::steady_clock::now() + kSettleLongest;
    while (m_bWoken && !m_bSettled && !token.stop_requested()) {
        m_bWoken = false;
        const auto quietUntil = std::min(std::chrono::steady_clock::now() + kSettleQuiet, latest);
        if (!m_wake.wait_until(lock, token, quietUntil, [this] { return m_bWoken; }) || m_bSettled ||
            std::chrono::steady_clock::now() >= latest) {
            return;
        }
    }
}

bool CScanWorker::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    const std::stop_token token = m_stop.get_token();
    // The predicate stays false, so a wake does not end the pause; m_bWoken is kept for the next
    // WaitFor.
    m_wake.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}
