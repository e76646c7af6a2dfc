#pragma once
// A datagram socket of the test's own that stands in for the service manager: the relay started
// while it lives finds it in NOTIFY_SOCKET (and, with a watchdog, WATCHDOG_USEC) and sends its
// notifications there.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class ServiceManagerStandIn {
public:
    // Binds a socket in dir and sets the environment that children inherit; watchdog: the
    // interval to announce, none when not given.
    explicit ServiceManagerStandIn(const std::filesystem::path& dir,
                                   std::optional<std::chrono::microseconds> watchdog = std::nullopt);
    ~ServiceManagerStandIn();  // closes the socket and clears the environment again
    ServiceManagerStandIn(const ServiceManagerStandIn&) = delete;
    ServiceManagerStandIn& operator=(const ServiceManagerStandIn&) = delete;

    // Receives notifications until one contains `text` (then returns it) or the timeout passes.
    // Every notification received is kept in Received().
    std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout);
    // Every notification received so far, in order.
    const std::vector<std::string>& Received() const { return m_received; }

private:
    int m_fd = -1;
    std::filesystem::path m_path;
    std::vector<std::string> m_received;
};

// The value of `key` in a notification ("STATUS" in "READY=1\nSTATUS=running"); empty when absent.
std::string NotifiedValue(const std::string& notification, const std::string& key);

} // namespace testkit
