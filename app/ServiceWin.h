#pragma once
// What the service's host and its installer share. Windows only.

#include <windows.h>

#include <filesystem>
#include <string>

namespace service {

inline constexpr wchar_t kName[] = L"Relayvane";
// The service's log in its settings folder, and the size at which it starts afresh (the file
// before it is kept, as Relayvane.old.log).
inline constexpr wchar_t kLogFile[] = L"Relayvane.log";
inline constexpr std::uintmax_t kLogCapBytes = 10 * 1024 * 1024;
// The account a service runs as unless told otherwise: no rights beyond a plain user's, no
// password, and anonymous on the network (a SQL Server login in the connection string still works).
inline constexpr wchar_t kDefaultAccount[] = L"NT AUTHORITY\\LocalService";

// The system's text for a Win32 error code, in UTF-8.
std::string ErrorText(DWORD code);

// Installs the service (or updates the one installed) to run this program in `folder` as
// `account`, registers it as an event source and lets the account write the folder. Prints what it
// did; returns the exit status.
int Install(const std::filesystem::path& folder, const std::wstring& account);
// Stops the service, waits for it to stop and removes it with its event source; the settings
// folder stays. Returns the exit status (0 when no service was installed).
int Uninstall();

} // namespace service
