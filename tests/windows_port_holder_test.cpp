// Who holds a port: the listening process from the TCP tables, and the running service whose
// process that is.
#include "app/PortHolder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Wine's TCP tables name no owning process (0 for every listener): there the lookup is Windows'.
bool UnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(PortHolder, ListenerProcessFindsTheListenerOnEitherFamily)
{
    if (UnderWine()) {
        GTEST_SKIP() << "Wine's TCP tables name no owning process";
    }
    asio::io_context io;
    for (const tcp::endpoint& any : {tcp::endpoint(tcp::v4(), 0), tcp::endpoint(tcp::v6(), 0)}) {
        tcp::acceptor acceptor(io, any);
        const int port = acceptor.local_endpoint().port();
        EXPECT_EQ(ListenerProcess(port), GetCurrentProcessId()) << "port " << port;
        acceptor.close();
        EXPECT_EQ(ListenerProcess(port), 0u) << "closed port " << port;
    }
}

TEST(PortHolder, ServiceOfProcessNamesOnlyAServicesProcess)
{
    EXPECT_EQ(ServiceOfProcess(GetCurrentProcessId()), "");
    EXPECT_EQ(ServiceOfProcess(0), "");

    // A service every system runs (Wine's too), and the process the service manager gives for it.
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    const SC_HANDLE service = OpenServiceW(manager, L"PlugPlay", SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const bool queried = service != nullptr &&
                         QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                              sizeof(status), &needed);
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    if (!queried || status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0) {
        GTEST_SKIP() << "no running PlugPlay service here";
    }
    // Its process may host more services than one: any of them names it.
    const std::string name = ServiceOfProcess(status.dwProcessId);
    EXPECT_FALSE(name.empty()) << "process " << status.dwProcessId;
}

} // namespace
