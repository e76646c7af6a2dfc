#include "app/HeadlessSignals.h"

#include <pthread.h>

#include <csignal>

namespace {

sigset_t SteeringSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

} // namespace

CHeadlessSignals::CHeadlessSignals()
{
    const sigset_t signals = SteeringSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_thread = std::thread([this] { Receive(); });
}

CHeadlessSignals::~CHeadlessSignals()
{
    {
        const std::lock_guard lock(m_mutex);
        m_bClosing = true;
    }
    // Blocked there as everywhere, so only its sigwait takes it.
    pthread_kill(m_thread.native_handle(), SIGHUP);
    m_thread.join();
}

void CHeadlessSignals::Receive()
{
    const sigset_t signals = SteeringSignals();
    int signal = 0;
    while (sigwait(&signals, &signal) == 0) {
        const std::lock_guard lock(m_mutex);
        if (m_bClosing) {
            return;
        }
        m_waiting.push_back(signal);
        m_run.request_stop();
        m_arrived.notify_all();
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

std::optional<int> CHeadlessSignals::Take(std::optional<std::chrono::milliseconds> longest)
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
    const int signal = m_waiting.front();
    m_waiting.pop_front();
    return signal;
}
