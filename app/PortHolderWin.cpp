// Windows: the listener's process from the TCP tables, its service from the service manager.
#include "app/PortHolder.h"

#include "base/WideText.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

namespace {

template <typename Table>
std::uint32_t FindListener(ULONG family, int nPort)
{
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto size = static_cast<DWORD>(buffer.size());
        const DWORD result =
            GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(size + 4096);  // the table may grow between the two calls
            continue;
        }
        if (result != NO_ERROR) {
            return 0;
        }
        const auto* table = reinterpret_cast<const Table*>(buffer.data());
        for (DWORD n = 0; n < table->dwNumEntries; ++n) {
            if (ntohs(static_cast<u_short>(table->table[n].dwLocalPort)) == nPort) {
                return table->table[n].dwOwningPid;
            }
        }
        return 0;
    }
    return 0;
}

} // namespace

std::uint32_t ListenerProcess(int nPort)
{
    if (const std::uint32_t pid = FindListener<MIB_TCPTABLE_OWNER_PID>(AF_INET, nPort); pid != 0) {
        return pid;
    }
    return FindListener<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, nPort);
}

std::string ServiceOfProcess(std::uint32_t nProcess)
{
    if (nProcess == 0) {
        return {};
    }
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) {
        return {};
    }
    std::string name;
    std::vector<unsigned char> buffer;
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, nullptr, 0, &needed, &count,
                          &resume, nullptr);
    buffer.resize(needed + 4096);
    resume = 0;
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr)) {
        const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD n = 0; n < count; ++n) {
            if (services[n].ServiceStatusProcess.dwProcessId == nProcess) {
                name = WideToUtf8(services[n].lpServiceName);
                break;
            }
        }
    }
    CloseServiceHandle(manager);
    return name;
}
