#pragma once
// Notifications to the service manager that started the process, when there is one. The only
// platform-specific piece of the health reports.

#include <chrono>
#include <optional>
#include <string>

namespace servicemanager {

// True when a service manager listens for notifications.
bool Present();
// The interval within which the manager expects keep-alives; nullopt when it expects none.
std::optional<std::chrono::microseconds> WatchdogInterval();
// Sends one notification ("READY=1", "STATUS=...", "WATCHDOG=1"); does nothing without a manager.
void Notify(const std::string& state);

} // namespace servicemanager
