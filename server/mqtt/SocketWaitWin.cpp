// Windows: the wake-up is a loopback datagram socket connected to itself, so that one WSAPoll
// waits for it and for the broker's socket at once.
#include "server/mqtt/SocketWait.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace {

SOCKET SelfConnectedDatagramSocket()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return INVALID_SOCKET;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return s;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nLength = sizeof address;
    u_long nNonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ioctlsocket(s, FIONBIO, &nNonBlocking) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

} // namespace

CWakeup::CWakeup()
{
    const SOCKET s = SelfConnectedDatagramSocket();
    if (s == INVALID_SOCKET) {
        throw std::system_error(WSAGetLastError(), std::system_category(), "wake-up socket");
    }
    m_fd = static_cast<int>(s);
}

CWakeup::~CWakeup()
{
    closesocket(static_cast<SOCKET>(m_fd));
    WSACleanup();
}

void CWakeup::Signal() noexcept
{
    const char one = 1;
    // Fails only when the socket's buffer is full: the wake-up is pending then anyway.
    (void)send(static_cast<SOCKET>(m_fd), &one, 1, 0);
}

CWakeup::Ready CWakeup::Wait(int nSocket, bool bWantWrite, std::chrono::milliseconds timeout)
{
    std::array<WSAPOLLFD, 2> fds{};
    fds[0].fd = static_cast<SOCKET>(m_fd);
    fds[0].events = POLLRDNORM;
    fds[1].fd = static_cast<SOCKET>(nSocket);
    fds[1].events = static_cast<SHORT>(POLLRDNORM | (bWantWrite ? POLLWRNORM : 0));
    const ULONG count = nSocket < 0 ? 1 : 2;
    Ready ready;
    const auto nMilliseconds = static_cast<INT>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
    if (WSAPoll(fds.data(), count, nMilliseconds) <= 0) {
        return ready;
    }
    if (fds[0].revents & POLLRDNORM) {
        char drained[64];
        while (recv(static_cast<SOCKET>(m_fd), drained, sizeof drained, 0) > 0) {
        }
    }
    if (count == 2) {
        // Errors and hang-ups show as readable: the read then reports them.
        ready.bReadable = fds[1].revents & (POLLRDNORM | POLLERR | POLLHUP);
        ready.bWritable = fds[1].revents & POLLWRNORM;
    }
    return ready;
}

// Windows has no way to hold back a socket's short writes: each leaves as the stack decides.
void HoldSocketWrites(int /*nSocket*/, bool /*bHold*/) noexcept {}

void LowerThreadPriority() noexcept
{
    // Failing leaves the thread as it was.
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

bool HasSystemCaFolder() noexcept { return false; }
