#include "server/mqtt/SocketWait.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

CWakeup::CWakeup() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

CWakeup::~CWakeup() { close(m_fd); }

void CWakeup::Signal() noexcept
{
    const std::uint64_t one = 1;
    // Fails only when the counter is about to overflow: the wake-up is pending then anyway.
    [[maybe_unused]] const ssize_t written = write(m_fd, &one, sizeof one);
}

CWakeup::Ready CWakeup::Wait(int nSocket, bool bWantWrite, std::chrono::milliseconds timeout)
{
    std::array<pollfd, 2> fds{};
    fds[0] = {m_fd, POLLIN, 0};
    fds[1] = {nSocket, static_cast<short>(POLLIN | (bWantWrite ? POLLOUT : 0)), 0};
    const nfds_t count = nSocket < 0 ? 1 : 2;
    Ready ready;
    const auto nMilliseconds = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
    if (poll(fds.data(), count, nMilliseconds) <= 0) {
        return ready;
    }
    if (fds[0].revents & POLLIN) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t read_ = read(m_fd, &value, sizeof value);
    }
    if (count == 2) {
        // Errors and hang-ups show as readable: the read then reports them.
        ready.bReadable = fds[1].revents & (POLLIN | POLLERR | POLLHUP);
        ready.bWritable = fds[1].revents & POLLOUT;
    }
    return ready;
}

// The weakest nice value: whatever else of the relay or its host wants the processor wins it, so
// publishing yields to the TCP clients still taking a burst; unlike idle scheduling it is never
// shut out entirely on a busy host.
static constexpr int kPublisherNice = 19;

void HoldSocketWrites(int nSocket, bool bHold) noexcept
{
    const int nOn = bHold ? 1 : 0;
    if (nSocket >= 0) {
        (void)::setsockopt(nSocket, IPPROTO_TCP, TCP_CORK, &nOn, sizeof nOn);
    }
}

void LowerThreadPriority() noexcept
{
    // On Linux the nice value is each thread's own; failing leaves the thread as it was.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPublisherNice);
}

bool HasSystemCaFolder() noexcept { return true; }
