#pragma once
// The few socket calls made outside Asio: a gather write of many buffers in one system call, the
// classification of accept failures, the timers that notice a client whose host is gone, and how a
// listener shares its address. One file per platform.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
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

// How a client's host that vanished without closing (power lost, cable pulled) is noticed: an idle
// connection is probed after kKeepAliveIdle, every kKeepAliveInterval, and given up after
// kKeepAliveProbes unanswered probes; data that stays unacknowledged (or a window that stays shut)
// for kUserTimeout ends the connection too. Both come to about a minute.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::milliseconds kUserTimeout{60'000};

// Sets keep-alive with the timers above and the user timeout on a connected TCP socket (which the
// system refuses only for a descriptor that is none).
void WatchForDeadPeer(boost::asio::ip::tcp::socket::native_handle_type fd);

// Before the first TLS client: OpenSSL writes to its sockets itself, with calls that raise SIGPIPE
// on POSIX when the peer has gone, which would end a program that does not ignore it (the
// desktop). Ignores SIGPIPE for the process there; Windows raises no such signal.
void IgnoreBrokenPipeSignal();

// Set on an open acceptor before it binds: a restarted relay gets its port back at once, and no
// other process can take a port while the relay listens on it. POSIX: SO_REUSEADDR. Windows:
// SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let another process bind the same port.
void SetListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);
