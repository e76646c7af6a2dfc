#pragma once
// relayvane.exe as a Windows service: run under the service control manager (--service), install
// the service (--install-service) and remove it (--uninstall-service). Platforms without such a
// manager have none of these options.

#include <optional>

// The exit status when argv[1] is one of the service options; nullopt otherwise.
std::optional<int> RunServiceCommand(int argc, char* argv[]);

// The usage text of the service options (empty without them).
extern const char* const kServiceUsage;
