#include "app/DescriptorLimit.h"
#include "app/HeadlessMain.h"
#include "app/ServiceHost.h"
#include "scanners/DBScanner.h"
#if defined(RELAYVANE_WITH_QT)
#include "app/desktop/RelayvaneApp.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>
#include <string_view>

namespace {

#if defined(RELAYVANE_WITH_QT)
// The desktop program, which can still run headless.
constexpr const char* kProgram = "relayvane-desktop";
constexpr const char* kModes =
    "  (none)      the desktop program with its tray icon when a display is available,\n"
    "              headless otherwise\n"
    "  --headless  run without windows, logging to standard output;\n";
constexpr const char* kSeeAlso = "";
#else
// The relay without windows: the desktop program is a program of its own.
constexpr const char* kProgram = "relayvane";
constexpr const char* kModes =
    "  (none), --headless\n"
    "              run without windows, logging to standard output;\n";
constexpr const char* kSeeAlso = "\nThe desktop program with its tray icon is relayvane-desktop.\n";
#endif

void PrintUsage(std::ostream& out)
{
    out << "Usage: " << kProgram << " [--headless]\n"
        << "       " << kProgram << " --help | --version\n"
        << "\n"
           "Forwards new rows of an access-control or attendance database, one text line each, to the\n"
           "TCP clients routed for the row's controller and door. Settings: ./Relayvane.ini in the\n"
           "current directory.\n"
           "\n"
        << kModes
        << "              SIGINT/SIGTERM stop and exit, SIGHUP stops and runs again\n"
           "  --help      print this help and exit\n"
           "  --version   print the version and exit\n"
        << kSeeAlso;
}

// A SQL Server login that a stop walked away from may still be inside its driver, which the
// libraries' exit handlers would tear down under it: the process then ends without them, its
// output written. The system closes the login's connection.
int EndProcess(int status)
{
    if (CDBScanner::LoginsLeftBehind()) {
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

#if defined(_WIN32)
// A console program, whatever the arguments (the service starts it too): the desktop program is a
// program of its own, since a program that shows only a tray icon must not open a console window.
constexpr const char* kHeadlessNote = "relayvane.exe runs headless (the desktop program is "
                                      "relayvane-desktop.exe): Ctrl-C stops, Ctrl-Break reloads the settings";
#else
constexpr const char* kHeadlessNote = nullptr;
#endif

} // namespace

int main(int argc, char* argv[])
{
    if (const std::optional<int> status = RunServiceCommand(argc, argv)) {
        return *status;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            PrintUsage(std::cout);
            std::cout << kServiceUsage;
            return 0;
        }
        if (option == "--version") {
            std::cout << "relayvane " << RELAYVANE_VERSION << "\n";
            return 0;
        }
        if (option != "--headless" && kHeadlessNote == nullptr) {
            std::cerr << kProgram << ": unknown option '" << option << "'\n";
            PrintUsage(std::cerr);
            return 2;
        }
    }
    // Before anything opens a socket: every client takes a descriptor.
    RaiseDescriptorLimit();
#if defined(RELAYVANE_WITH_QT)
    // The desktop program unless told otherwise or there is no display to show it on.
    const bool headless = std::any_of(argv + 1, argv + argc,
                                      [](const char* arg) { return std::string_view(arg) == "--headless"; });
    if (!headless) {
        if (CRelayvaneApp::DesktopAvailable()) {
            int status = 0;
            {
                CRelayvaneApp app;
                status = app.InitInstance(argc, argv);
            }
            return EndProcess(status);
        }
        std::cerr << "relayvane-desktop: no display available (DISPLAY and WAYLAND_DISPLAY are unset); "
                     "running headless\n";
    }
#endif
    // Without the desktop program every start is headless.
    return EndProcess(RunHeadless(kHeadlessNote));
}
