#include "health/ServiceManager.h"

// Platforms without a service manager that takes notifications.
namespace servicemanager {

bool Present() { return false; }
std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }
void Notify(const std::string&) {}

} // namespace servicemanager
