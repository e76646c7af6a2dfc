/*
 * Carries a signal from its handler into the Qt event loop as one byte through a socket pair. The
 * handler writes to end 0; the notifier watches end 1 and runs the callback from the loop, free of
 * a handler's restrictions. The pair is global because a handler receives no object pointer.
 */
#include "app/desktop/SignalQuit.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may only write to a descriptor; the UI thread reads the other end.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
}

} // namespace

CSignalQuit::CSignalQuit(std::function<void()> onSignal) : m_onSignal(std::move(onSignal))
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        // No notifier marks the failed start: the signals keep their handling and the destructor
        // has nothing to undo.
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(g_signalPipe[1], &byte, 1);
        m_onSignal();
    });
    // Installed last, when the pair is there to write to.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

CSignalQuit::~CSignalQuit()
{
    if (!m_notifier) {
        return;
    }
    // Handlers go before the descriptors, so none writes to a closed one.
    for (const int signal : kSignals) {
        std::signal(signal, SIG_DFL);
    }
    m_notifier.reset();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}
