#include "scanners/ScanWorker.h"

#include <chrono>
#include <cstdint>
#include <system_error>

bool CScanWorker::Start(std::function<void()> body)
{
    if (m_thread.joinable()) {
        return false;
    }
    try {
        m_thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CScanWorker::Stop()
{
    m_stop.request_stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CScanWorker::Wait(int nSeconds)
{
    const auto duration = std::chrono::milliseconds(nSeconds > 0 ? std::int64_t{nSeconds} * 1000 : 0);
    std::unique_lock lock(m_mutex);
    const std::stop_token token = m_stop.get_token();
    // Wakes only for the stop request; the predicate keeps spurious wake-ups waiting.
    m_wake.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}
