#pragma once
// The few socket calls made outside Asio: a gather write of many buffers in one system call, and
// the classification of accept failures.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>

// The most buffers one gather write takes.
inline constexpr std::size_t kMaxGatherBuffers = 1024;

// Writes as much of `buffers` (at most kMaxGatherBuffers) as the socket takes now, without
// blocking and without raising SIGPIPE. Returns the bytes written; `error` is would_block when
// the socket takes nothing now.
std::size_t WriteSome(int fd, std::span<const boost::asio::const_buffer> buffers,
                      boost::system::error_code& error);

// True when an accept failed because the process or the system ran out of descriptors or memory.
bool IsOutOfResources(const boost::system::error_code& error);
