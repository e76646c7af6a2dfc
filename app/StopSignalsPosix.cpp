#include "app/StopSignals.h"

#include <pthread.h>

#include <csignal>
#include <mutex>

struct CStopSignals::Impl {
    sigset_t signals;
    std::mutex mutex;
    std::optional<pthread_t> waiter;
    bool bClosed = false;
};

CStopSignals::CStopSignals() : m_pImpl(std::make_unique<Impl>())
{
    // Blocked before any thread starts, so every thread inherits the mask and the signals are
    // taken only by sigwait below: no work ever runs in a signal handler.
    sigemptyset(&m_pImpl->signals);
    sigaddset(&m_pImpl->signals, SIGINT);
    sigaddset(&m_pImpl->signals, SIGTERM);
    sigaddset(&m_pImpl->signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &m_pImpl->signals, nullptr);
    // A reader of standard output that goes away must not end the relay.
    std::signal(SIGPIPE, SIG_IGN);
}

CStopSignals::~CStopSignals() = default;

std::optional<CStopSignals::Request> CStopSignals::Wait()
{
    {
        const std::lock_guard lock(m_pImpl->mutex);
        if (m_pImpl->bClosed) {
            return std::nullopt;
        }
        m_pImpl->waiter = pthread_self();
    }
    int signal = 0;
    const bool bTaken = sigwait(&m_pImpl->signals, &signal) == 0;
    const std::lock_guard lock(m_pImpl->mutex);
    m_pImpl->waiter.reset();
    if (m_pImpl->bClosed) {
        return std::nullopt;
    }
    return bTaken && signal == SIGHUP ? Request::Reload : Request::Stop;
}

void CStopSignals::Close()
{
    const std::lock_guard lock(m_pImpl->mutex);
    m_pImpl->bClosed = true;
    // Blocked there as everywhere, so it stays pending until that thread's sigwait takes it.
    if (m_pImpl->waiter) {
        pthread_kill(*m_pImpl->waiter, SIGHUP);
    }
}
