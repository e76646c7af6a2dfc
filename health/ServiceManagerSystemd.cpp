#include "health/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace servicemanager {

bool Present()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

std::optional<std::chrono::microseconds> WatchdogInterval()
{
    std::uint64_t nMicroseconds = 0;
    if (!Present() || sd_watchdog_enabled(0, &nMicroseconds) <= 0 || nMicroseconds == 0) {
        return std::nullopt;
    }
    return std::chrono::microseconds(nMicroseconds);
}

void Notify(const std::string& state)
{
    // A manager that went away is no reason to stop relaying: the result is not needed.
    sd_notify(0, state.c_str());
}

} // namespace servicemanager
