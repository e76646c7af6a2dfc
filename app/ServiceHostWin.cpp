/*
 * Handles the service options of the command line. With --service the main thread goes to the
 * service control manager's dispatcher, which runs ServiceMain on a thread of its own; the other
 * two options run as console commands whose result is the exit status. RunService leaves the
 * settings folder in g_folder before the dispatcher starts, and ServiceMain enters it, opens the
 * log and runs the relay until RunHeadless returns. OnServiceControl does no work itself: it turns
 * control codes into posted stop or reload requests.
 */
#include "app/ServiceHost.h"

#include "app/HeadlessMain.h"
#include "app/LogFile.h"
#include "app/ServiceWin.h"
#include "app/StopSignalsWin.h"
#include "base/EventLogWin.h"
#include "base/WideText.h"
#include "health/ServiceStatusWin.h"

#include <shellapi.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

const char* const kServiceUsage =
    "\n"
    "The Windows service (as an administrator):\n"
    "  relayvane --install-service [FOLDER] [ACCOUNT]\n"
    "  relayvane --uninstall-service\n"
    "\n"
    "  --install-service    install the Windows service Relayvane (started at boot), whose\n"
    "                       settings folder is FOLDER (default: the current directory) and\n"
    "                       which runs as ACCOUNT (default: NT AUTHORITY\\LocalService)\n"
    "  --uninstall-service  stop and remove the service; its settings folder stays\n"
    "  --service            how the service manager starts the service (not for a console)\n";

namespace service {

// The system's message without its line end and full stop, then the number: on an English system
// code 5 gives Access is denied (5). A code without a message gives the word error and the number.
std::string ErrorText(DWORD code)
{
    wchar_t* pText = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the cast of
    // &pText. IGNORE_INSERTS is needed because a message may hold placeholders such as %1 and no
    // arguments are given. On failure pText stays null and nChars is 0.
    const DWORD nChars = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&pText), 0, nullptr);
    std::wstring text(pText != nullptr ? pText : L"", nChars);
    LocalFree(pText);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
        text.pop_back();
    }
    return (text.empty() ? std::string("error") : WideToUtf8(text)) + " (" + std::to_string(code) + ")";
}

} // namespace service

namespace {

// The settings folder named on the service's command line (its ImagePath).
std::filesystem::path g_folder;

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        PostStopRequest(CStopSignals::Request::Stop);
        return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
        PostStopRequest(CStopSignals::Request::Reload);
        return NO_ERROR;
    // The service manager expects NO_ERROR here even though there is nothing to do.
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR*)
{
    // Registered first, since a status can only be reported through this handle. Without it the
    // event log is the one place left to say why the service ended.
    const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(service::kName, OnServiceControl, nullptr);
    if (handle == nullptr) {
        eventlog::Report(eventlog::Kind::Error, "Relayvane service cannot run: no control handler: " +
                                                    service::ErrorText(GetLastError()));
        return;
    }
    servicemanager::AttachService(handle);
    TakeRequestsFromServiceManager();
    const std::string folder = WideToUtf8(g_folder.native());
    // Relayvane.ini, the database path and the log are relative to the settings folder.
    if (g_folder.empty() || !SetCurrentDirectoryW(g_folder.c_str())) {
        // An empty folder skips the SetCurrentDirectoryW call, so there is no last error to read
        // and a code is chosen for it. The code is taken before the message is built, as later
        // calls may overwrite it.
        const DWORD error = g_folder.empty() ? ERROR_BAD_ARGUMENTS : GetLastError();
        servicemanager::ReportStopped(error, "the settings folder '" + folder + "' cannot be entered: " +
                                                 service::ErrorText(error));
        return;
    }
    CLogFile log(service::kLogFile, service::kLogCapBytes);
    if (!log.IsOpen()) {
        // Reporting NO_ERROR would make the failed start look like a normal stop, so a write fault
        // is reported when no last error was left.
        const DWORD error = GetLastError() != NO_ERROR ? GetLastError() : ERROR_WRITE_FAULT;
        servicemanager::ReportStopped(error, "the log file '" + folder + "\\Relayvane.log' cannot be written: " +
                                                 service::ErrorText(error));
        return;
    }
    const std::string note = "Running as the Windows service Relayvane in " + folder +
                             ": sc stop Relayvane stops, sc control Relayvane paramchange reloads the settings";
    RunHeadless(log.Stream(), note.c_str());
    servicemanager::ReportStopped(NO_ERROR, {});
}

// The program's arguments in UTF-16: a folder's name may have characters the code page lacks.
std::vector<std::wstring> WideArguments()
{
    int nArgs = 0;
    std::unique_ptr<LPWSTR, decltype(&LocalFree)> args(CommandLineToArgvW(GetCommandLineW(), &nArgs), LocalFree);
    std::vector<std::wstring> result;
    // A failed parse leaves args null and the result empty; otherwise the indexes match argv, with
    // the program at 0.
    for (int i = 0; args && i < nArgs; ++i) {
        result.emplace_back(args.get()[i]);
    }
    return result;
}

int RunService(const std::vector<std::wstring>& args)
{
    // args[1] is --service and args[2] the folder. ServiceMain's own parameters come from the
    // start request, not from this command line, so the folder is passed in g_folder; when missing
    // it stays empty and ServiceMain reports that.
    if (args.size() > 2) {
        g_folder = args[2];
    }
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(service::kName), ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped. Started from a console it fails at once, as no service
    // manager is waiting for the connection.
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD error = GetLastError();
        std::cerr << "relayvane: --service is how the service manager starts the service (" << service::ErrorText(error)
                  << "); install it with --install-service, then start it with: sc start Relayvane\n";
        return 1;
    }
    return 0;
}

} // namespace

std::optional<int> RunServiceCommand(int argc, char* argv[])
{
    if (argc < 2) {
        return std::nullopt;
    }
    const std::string_view option = argv[1];
    if (option == "--service") {
        return RunService(WideArguments());
    }
    if (option != "--install-service" && option != "--uninstall-service") {
        return std::nullopt;
    }
    SetConsoleOutputCP(CP_UTF8);
    const std::vector<std::wstring> args = WideArguments();
    if (option == "--uninstall-service") {
        return service::Uninstall();
    }
    std::error_code error;
    // Made absolute because the service manager does not start the service in this directory: data
    // given in C:\relay is registered as C:\relay\data. The account is the argument after the
    // folder, so it can only be given together with one.
    const std::filesystem::path folder =
        std::filesystem::absolute(args.size() > 2 ? std::filesystem::path(args[2]) : std::filesystem::current_path(), error);
    return service::Install(folder, args.size() > 3 ? args[3] : std::wstring(service::kDefaultAccount));
}
