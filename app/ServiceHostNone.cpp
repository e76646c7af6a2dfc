#include "app/ServiceHost.h"

// Platforms whose service manager starts the headless relay itself (a systemd unit).
std::optional<int> RunServiceCommand(int, char*[]) { return std::nullopt; }

const char* const kServiceUsage = "";
