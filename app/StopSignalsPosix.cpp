#include "app/StopSignals.h"

#include <pthread.h>

#include <csignal>

struct CStopSignals::Impl {
    sigset_t signals;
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

CStopSignals::Request CStopSignals::Wait()
{
    int signal = 0;
    return sigwait(&m_pImpl->signals, &signal) == 0 && signal == SIGHUP ? Request::Reload : Request::Stop;
}
