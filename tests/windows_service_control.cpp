// What Wine's sc lacks: sending a service a control by number, and waiting for a service's state.
//   windows_service_control NAME paramchange        sends SERVICE_CONTROL_PARAMCHANGE
//   windows_service_control NAME wait STATE SECONDS waits until the service's state is STATE
//                                                   (running, stopped), up to SECONDS
// Prints the service's state at the end; exits 0 on success.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

const char* StateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start_pending";
    case SERVICE_STOP_PENDING: return "stop_pending";
    case SERVICE_RUNNING: return "running";
    default: return "other";
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::cerr << "usage: windows_service_control NAME paramchange | NAME wait STATE SECONDS\n";
        return 2;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceA(manager, argv[1], SERVICE_QUERY_STATUS | SERVICE_PAUSE_CONTINUE) : nullptr;
    if (service == nullptr) {
        std::cerr << "cannot open service " << argv[1] << ": " << GetLastError() << "\n";
        return 1;
    }
    SERVICE_STATUS status{};
    int result = 0;
    if (std::strcmp(argv[2], "paramchange") == 0) {
        if (!ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status)) {
            std::cerr << "paramchange refused: " << GetLastError() << "\n";
            result = 1;
        }
    } else if (std::strcmp(argv[2], "wait") == 0 && argc == 5) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
        while (QueryServiceStatus(service, &status) && std::strcmp(StateName(status.dwCurrentState), argv[3]) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result = std::strcmp(StateName(status.dwCurrentState), argv[3]) == 0 ? 0 : 1;
    } else {
        std::cerr << "unknown command " << argv[2] << "\n";
        result = 2;
    }
    QueryServiceStatus(service, &status);
    std::cout << StateName(status.dwCurrentState) << " " << status.dwWin32ExitCode << "\n";
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}
