#pragma once
// The BSD socket calls that test helpers make, on POSIX and on Windows (Winsock), so that the
// loopback clients build for both. Sockets are kept in an int: Winsock's handles fit one.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace testkit {

#if defined(_WIN32)
inline constexpr int kNoSignalOnSend = 0;  // Windows raises no signal for a closed peer
inline constexpr int kCloseOnExec = 0;     // sockets are not inherited by default
// Winsock works only once started; started once for the whole test program.
inline const bool kSocketsStarted = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
inline int OpenSocket(int family, int type) { return static_cast<int>(::socket(family, type, 0)); }
inline void CloseSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline int PollSocket(int fd, short events, int nMilliseconds)
{
    WSAPOLLFD item{static_cast<SOCKET>(fd), events, 0};
    return ::WSAPoll(&item, 1, nMilliseconds);
}
inline void SetNonBlocking(int fd)
{
    u_long bOn = 1;
    ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &bOn);
}
// Whether the last failed call only found nothing to do yet (or was interrupted).
inline bool LastSocketCallWouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
inline constexpr int kAddressNotAvailable = WSAEADDRNOTAVAIL;
inline bool LastSocketErrorIs(int error) { return ::WSAGetLastError() == error; }
#else
inline constexpr int kNoSignalOnSend = MSG_NOSIGNAL;
inline constexpr int kCloseOnExec = SOCK_CLOEXEC;
inline int OpenSocket(int family, int type) { return ::socket(family, type, 0); }
inline void CloseSocket(int fd) { ::close(fd); }
inline int PollSocket(int fd, short events, int nMilliseconds)
{
    pollfd item{fd, events, 0};
    return ::poll(&item, 1, nMilliseconds);
}
inline void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
inline bool LastSocketCallWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
inline constexpr int kAddressNotAvailable = EADDRNOTAVAIL;
inline bool LastSocketErrorIs(int error) { return errno == error; }
#endif

} // namespace testkit
