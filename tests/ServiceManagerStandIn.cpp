/*
 * Receives the notifications meant for a service manager over a Unix datagram socket. The
 * constructor binds the socket and publishes its path, and a watchdog interval when given, in the
 * environment of the whole process, so two instances at once would overwrite each other's values;
 * the destructor removes both variables and the socket. WaitFor reads datagrams into m_received,
 * and NotifiedValue picks a field out of one.
 */
#include "tests/ServiceManagerStandIn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testkit {

using Clock = std::chrono::steady_clock;

ServiceManagerStandIn::ServiceManagerStandIn(const std::filesystem::path& dir,
                                             std::optional<std::chrono::microseconds> watchdog)
    : m_path(dir / "notify.sock")
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = m_path.string();
    // Equal length is refused as well, because the terminating zero needs a place.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind " + path);
    }
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    if (watchdog) {
        ::setenv("WATCHDOG_USEC", std::to_string(watchdog->count()).c_str(), 1);
    }
}

ServiceManagerStandIn::~ServiceManagerStandIn()
{
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(m_fd);
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
}

std::optional<std::string> ServiceManagerStandIn::WaitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{m_fd, POLLIN, 0};
        // The cast drops fractions of a millisecond, so one is added to keep poll from waking just
        // before the deadline.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            continue;
        }
        m_received.emplace_back(buffer, static_cast<std::size_t>(got));
        // Just the newest datagram is searched: a text that an earlier call read past is not found
        // again, so waits must follow the order of sending.
        if (m_received.back().find(text) != std::string::npos) {
            return m_received.back();
        }
    }
}

std::string NotifiedValue(const std::string& notification, const std::string& key)
{
    const std::string prefix = key + "=";
    std::size_t start = 0;
    while (start <= notification.size()) {
        const std::size_t end = std::min(notification.find('\n', start), notification.size());
        // For the lines "READY=1" and "STATUS=ok" and the key STATUS, the first line does not
        // match, start moves from 0 to 8, and "ok" is returned. A missing key and an empty value
        // both give an empty string.
        if (notification.compare(start, prefix.size(), prefix) == 0) {
            return notification.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    return {};
}

} // namespace testkit
