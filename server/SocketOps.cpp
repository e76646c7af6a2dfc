#include "server/SocketOps.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

// sendmsg rejects a message with more than IOV_MAX vectors, so a larger constant must fail at
// compile time.
static_assert(kMaxGatherBuffers <= IOV_MAX);

std::size_t WriteSome(boost::asio::ip::tcp::socket::native_handle_type fd,
                      std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& error)
{
    std::array<iovec, kMaxGatherBuffers> vectors;
    const std::size_t nCount = std::min(buffers.size(), vectors.size());
    for (std::size_t i = 0; i < nCount; ++i) {
        vectors[i].iov_base = const_cast<void*>(buffers[i].data());
        vectors[i].iov_len = buffers[i].size();
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = nCount;
    for (;;) {
        const ssize_t nWritten = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (nWritten >= 0) {
            error.clear();
            return static_cast<std::size_t>(nWritten);
        }
        if (errno != EINTR) {
            error = (errno == EAGAIN || errno == EWOULDBLOCK)
                        ? boost::system::error_code(boost::asio::error::would_block)
                        : boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
    }
}

bool IsOutOfResources(const boost::system::error_code& error)
{
    // The errno constants below have their meaning only in the system category; an equal number
    // from another category is a different error.
    if (error.category() != boost::system::system_category()) {
        return false;
    }
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

void WatchForDeadPeer(boost::asio::ip::tcp::socket::native_handle_type fd)
{
    const auto set = [fd](int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); };
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
    set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
    set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeout.count()));
}

void IgnoreBrokenPipeSignal()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void SetListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
}
