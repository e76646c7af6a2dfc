#pragma once
// The few socket calls made outside Asio: a gather write of many buffers in one system call, the
// classification of accept failures, and how a listener shares its address. One file per platform.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>

// The most buffers one gather write takes.
inline constexpr std::size_t kMaxGatherBuffers = 1024;

// Writes as much of `buffers` (at most kMaxGatherBuffers) as the socket, which must be in
// non-blocking mode, takes now, without blocking and without raising SIGPIPE. Returns the bytes written; `error` is would_block when
// the socket takes nothing now.
std::size_t WriteSome(boost::asio::ip::tcp::socket::native_handle_type fd,
                      std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& error);

// True when an accept failed because the process or the system ran out of descriptors or memory.
bool IsOutOfResources(const boost::system::error_code& error);

// Set on an open acceptor before it binds: a restarted relay gets its port back at once, and no
// other process can take a port while the relay listens on it. POSIX: SO_REUSEADDR. Windows:
// SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let another process bind the same port.
void SetListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);
