#pragma once
// The Windows event log (Application log, source "Relayvane"): what a service's administrator
// looks at first, so its start, its stop and its failures go there too. Windows only.

#include <string_view>

namespace eventlog {

inline constexpr wchar_t kSource[] = L"Relayvane";

enum class Kind { Information, Warning, Error };

// Reports one UTF-8 text; a log that cannot be reached is no reason to fail.
void Report(Kind kind, std::string_view text);

} // namespace eventlog
