#include "server/SocketOps.h"

#include <boost/asio/error.hpp>

#include <winsock2.h>
#include <mstcpip.h>

#include <algorithm>
#include <array>

std::size_t WriteSome(boost::asio::ip::tcp::socket::native_handle_type fd,
                      std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& error)
{
    std::array<WSABUF, kMaxGatherBuffers> vectors;
    const std::size_t nCount = std::min(buffers.size(), vectors.size());
    for (std::size_t i = 0; i < nCount; ++i) {
        vectors[i].buf = static_cast<char*>(const_cast<void*>(buffers[i].data()));
        vectors[i].len = static_cast<ULONG>(buffers[i].size());
    }
    DWORD nWritten = 0;
    // The socket is in non-blocking mode (the connection sets it): a full socket says WSAEWOULDBLOCK.
    if (WSASend(fd, vectors.data(), static_cast<DWORD>(nCount), &nWritten, 0, nullptr, nullptr) == 0) {
        error.clear();
        return nWritten;
    }
    const int nError = WSAGetLastError();
    error = nError == WSAEWOULDBLOCK ? boost::system::error_code(boost::asio::error::would_block)
                                     : boost::system::error_code(nError, boost::system::system_category());
    return 0;
}

bool IsOutOfResources(const boost::system::error_code& error)
{
    if (error.category() != boost::system::system_category()) {
        return false;
    }
    switch (error.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return true;
    default:
        return false;
    }
}

void IgnoreBrokenPipeSignal() {}

void SetListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(ExclusiveAddressUse(true), error);
}

void WatchForDeadPeer(boost::asio::ip::tcp::socket::native_handle_type fd)
{
    tcp_keepalive timers{};
    timers.onoff = 1;
    timers.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveIdle).count());
    timers.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveInterval).count());
    DWORD nReturned = 0;
    WSAIoctl(fd, SIO_KEEPALIVE_VALS, &timers, sizeof timers, nullptr, 0, &nReturned, nullptr, nullptr);
    // The probe count and the retransmission limit (seconds), by the numbers Windows gives them;
    // the cross compiler's headers lack their names. Systems before Windows 10 refuse them.
    constexpr int kTcpKeepCount = 16;
    constexpr int kTcpMaxRetransmitSeconds = 5;
    const auto set = [fd](int name, DWORD value) {
        ::setsockopt(fd, IPPROTO_TCP, name, reinterpret_cast<const char*>(&value), sizeof value);
    };
    set(kTcpKeepCount, kKeepAliveProbes);
    set(kTcpMaxRetransmitSeconds,
        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::seconds>(kUserTimeout).count()));
}
