/*
 * Registers the relay with the service control manager and removes it again; both entry points
 * return the exit status, 0 or 1. Install makes the settings folder, then creates the service or
 * changes the existing one, and any failure up to there ends it with 1. The description, restart
 * actions, event source and folder access follow; a failure in those leaves the service installed,
 * with a warning at most. Uninstall asks a running service to stop, waits a limited time, then
 * deletes the service and its event source.
 */
#include "app/ServiceWin.h"

#include "base/WideText.h"

#include <aclapi.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace service {

namespace {

// Service manager and service handles need CloseServiceHandle, not CloseHandle. The unique_ptr
// does not call this for null, so a failed open needs no handling here.
struct ServiceHandleClose {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleClose>;

// AddEventSource creates this key and Uninstall deletes it. Its last part is the name of the event
// source.
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Relayvane";
constexpr wchar_t kDisplayName[] = L"Relayvane";
constexpr wchar_t kDescription[] =
    L"Forwards new rows of an access-control or attendance database to the TCP clients routed for them.";
// How long the removal waits for a running service to stop.
constexpr auto kStopWait = std::chrono::seconds(30);

// Callers pass GetLastError() as the argument, so the code is read before any output can change
// it. The result is the exit status, ready to be returned.
int Fail(const char* what, DWORD error)
{
    std::cerr << "relayvane: " << what << ": " << ErrorText(error) << "\n";
    return 1;
}

// "program" --service "folder", quoted for CommandLineToArgvW: backslashes before a closing quote
// are doubled, or the quote would be taken as part of the name.
std::wstring CommandLine(const std::wstring& program, const std::wstring& folder)
{
    std::wstring quoted = folder;
    std::size_t nTrailing = 0;
    while (nTrailing < quoted.size() && quoted[quoted.size() - 1 - nTrailing] == L'\\') {
        ++nTrailing;
    }
    quoted.append(nTrailing, L'\\');
    return L"\"" + program + L"\" --service \"" + quoted + L"\"";
}

// The event log shows each event's text through the program's message table.
void AddEventSource(const std::wstring& program)
{
    HKEY key = nullptr;
    // Opens the key when it is already there, so installing again overwrites the values with the
    // current program path.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        std::cerr << "relayvane: warning: the event source Relayvane could not be registered\n";
        return;
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size is in bytes and includes the closing null: a path of 10 characters is stored as 22
    // bytes.
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                   static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
    RegCloseKey(key);
}

// The built-in service accounts go by short names that are no account names.
bool AccountSid(const std::wstring& account, std::vector<BYTE>& sid)
{
    // Allocates the largest size a SID can have. The vector keeps that size even when the SID is
    // shorter, which does no harm as a SID holds its own length.
    const auto wellKnown = [&sid](WELL_KNOWN_SID_TYPE type) {
        DWORD nBytes = SECURITY_MAX_SID_SIZE;
        sid.resize(nBytes);
        return CreateWellKnownSid(type, nullptr, sid.data(), &nBytes) != FALSE;
    };
    // Compared without regard to case, as Windows account names are; -1 means the strings end at
    // their null.
    if (CompareStringOrdinal(account.c_str(), -1, L"NT AUTHORITY\\LocalService", -1, TRUE) == CSTR_EQUAL) {
        return wellKnown(WinLocalServiceSid);
    }
    if (CompareStringOrdinal(account.c_str(), -1, L"NT AUTHORITY\\NetworkService", -1, TRUE) == CSTR_EQUAL) {
        return wellKnown(WinNetworkServiceSid);
    }
    DWORD nSid = 0;
    DWORD nDomain = 0;
    SID_NAME_USE use{};
    // This first call has no buffers and is meant to fail: it only fills in the sizes needed. A
    // size still 0 means that the name was not found.
    LookupAccountNameW(nullptr, account.c_str(), nullptr, &nSid, nullptr, &nDomain, &use);
    if (nSid == 0) {
        return false;
    }
    sid.resize(nSid);
    std::wstring domain(nDomain, L'\0');
    // The domain is not used afterwards, but the function wants a buffer for it.
    return LookupAccountNameW(nullptr, account.c_str(), sid.data(), &nSid, domain.data(), &nDomain, &use) != FALSE;
}

// The service writes its log into the settings folder (and SQLite its journal beside a database
// kept there): the account may change what the folder holds.
void GrantFolder(const std::filesystem::path& folder, const std::wstring& account)
{
    if (CompareStringOrdinal(account.c_str(), -1, L"LocalSystem", -1, TRUE) == CSTR_EQUAL) {
        return;
    }
    std::vector<BYTE> sid;
    PACL pOld = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    PACL pNew = nullptr;
    EXPLICIT_ACCESS_W access{};
    // Enough to read, write, run and delete, but not to change the folder's permissions or owner.
    access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    // GRANT_ACCESS adds to what the account may already have, and the inheritance flag passes the
    // entry on to files and subfolders, so a log created later is covered too.
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    bool bDone = AccountSid(account, sid);
    if (bDone) {
        // With TRUSTEE_IS_SID this field holds a pointer to the SID rather than a name, so sid
        // must stay unchanged until the new list is built.
        access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
        // Reads the folder's access list, merges the entry into it and writes the result back.
        // Without pOld in the merge, the explicit entries of other accounts would be lost. The
        // chain ends at the first failure, so a list that could not be read or merged is never
        // written.
        bDone = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &pOld, nullptr, &pDescriptor) == ERROR_SUCCESS &&
                SetEntriesInAclW(1, &access, pOld, &pNew) == ERROR_SUCCESS &&
                SetNamedSecurityInfoW(const_cast<LPWSTR>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, pNew, nullptr) == ERROR_SUCCESS;
    }
    // pOld points into pDescriptor and is not freed by itself. Both pointers are still null when
    // an earlier step failed, which LocalFree accepts.
    LocalFree(pNew);
    LocalFree(pDescriptor);
    if (!bDone) {
        std::cerr << "relayvane: warning: " << WideToUtf8(account) << " could not be allowed to write "
                  << WideToUtf8(folder.native()) << "; the service needs that for its log\n";
    }
}

} // namespace

int Install(const std::filesystem::path& folder, const std::wstring& account)
{
    std::error_code error;
    // The result is not used, since it is also false when the folder already exists. The check
    // that follows decides, and also catches a file of that name.
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::is_directory(folder)) {
        std::cerr << "relayvane: the settings folder " << WideToUtf8(folder.native()) << " cannot be made: "
                  << error.message() << "\n";
        return 1;
    }
    const std::wstring program = ProgramFilePath();
    const std::wstring command = CommandLine(program, folder.native());
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return Fail("the service manager cannot be opened (run as an administrator)", GetLastError());
    }
    // The account's password: none for the built-in service accounts.
    ServiceHandle svc(CreateServiceW(manager.get(), kName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                     nullptr, account.c_str(), nullptr));
    bool bUpdated = false;
    if (!svc && GetLastError() == ERROR_SERVICE_EXISTS) {
        // Installing again (a newer program, another folder) updates the service in place.
        svc.reset(OpenServiceW(manager.get(), kName, SERVICE_ALL_ACCESS));
        // The null arguments leave those settings of the service as they are.
        if (svc && !ChangeServiceConfigW(svc.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                         SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                         account.c_str(), nullptr, kDisplayName)) {
            return Fail("the installed service cannot be changed", GetLastError());
        }
        // Also reached when the open failed; the next check then ends the install before this is
        // used.
        bUpdated = true;
    }
    if (!svc) {
        return Fail("the service cannot be installed", GetLastError());
    }
    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(kDescription)};
    ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &description);
    // A relay that crashes is started again, as its systemd unit does on Linux.
    SC_ACTION restart[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
    // The first two failures restart the service after 5 seconds, the third and later ones after
    // 30, as the last action repeats. The count starts again after 86400 seconds, one day, without
    // a failure. cActions must match the length of the restart array.
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = restart;
    ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    AddEventSource(program);
    GrantFolder(folder, account);
    std::cout << "Service Relayvane " << (bUpdated ? "updated" : "installed") << ": " << WideToUtf8(command)
              << ", as " << WideToUtf8(account) << "; settings file " << WideToUtf8((folder / L"Relayvane.ini").native())
              << "; start it with: sc start Relayvane\n";
    return 0;
}

int Uninstall()
{
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return Fail("the service manager cannot be opened (run as an administrator)", GetLastError());
    }
    // Asks only for the rights used below: stop, query and delete.
    const ServiceHandle svc(OpenServiceW(manager.get(), kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!svc) {
        const DWORD error = GetLastError();
        // Nothing to remove counts as success, so the command can be repeated.
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            std::cout << "Service Relayvane is not installed\n";
            return 0;
        }
        return Fail("the service cannot be opened", error);
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(svc.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
        // The result is not checked: the loop goes by the state the service reports, whether or
        // not the request was accepted.
        ControlService(svc.get(), SERVICE_CONTROL_STOP, &status);
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        // Asks again every 100 ms until the service has stopped, the query fails or 30 seconds
        // have passed. The steady clock keeps the limit independent of changes to the system time.
        while (QueryServiceStatus(svc.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (status.dwCurrentState != SERVICE_STOPPED) {
            std::cerr << "relayvane: warning: the service did not stop within "
                      << std::chrono::seconds(kStopWait).count() << " s; it is removed once it stops\n";
        }
    }
    // Only marks the service for deletion. It disappears once it has stopped and the open handles
    // to it are closed, so a service that is still stopping does not make this fail.
    if (!DeleteService(svc.get())) {
        return Fail("the service cannot be removed", GetLastError());
    }
    // A failure here is ignored, as the service itself is already removed and the key may never
    // have been made.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
    std::cout << "Service Relayvane removed; its settings folder stays\n";
    return 0;
}

} // namespace service
