#include "app/HeadlessSignals.h"

CHeadlessSignals::CHeadlessSignals() : m_thread([this] { Receive(); }) {}

CHeadlessSignals::~CHeadlessSignals()
{
    m_source.Close();
    m_thread.join();
}

void CHeadlessSignals::Receive()
{
    while (const std::optional<Request> request = m_source.Wait()) {
        const std::lock_guard lock(m_mutex);
        m_waiting.push_back(*request);
        m_run.request_stop();
        m_arrived.notify_all();
        // The relay ends at a stop: nothing later is taken (and a stop that stays asserted would
        // be received again and again).
        if (*request == Request::Stop) {
            return;
        }
    }
}

std::stop_token CHeadlessSignals::NextRun()
{
    const std::lock_guard lock(m_mutex);
    m_run = std::stop_source();
    if (!m_waiting.empty()) {
        m_run.request_stop();
    }
    return m_run.get_token();
}

std::optional<CHeadlessSignals::Request> CHeadlessSignals::Take(std::optional<std::chrono::milliseconds> longest)
{
    std::unique_lock lock(m_mutex);
    const auto arrived = [this] { return !m_waiting.empty(); };
    if (longest) {
        m_arrived.wait_for(lock, *longest, arrived);
    } else {
        m_arrived.wait(lock, arrived);
    }
    if (m_waiting.empty()) {
        return std::nullopt;
    }
    const Request request = m_waiting.front();
    m_waiting.pop_front();
    return request;
}
