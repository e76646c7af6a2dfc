#include "app/HeadlessMain.h"

#include <iostream>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "Usage: relayvane [--headless]\n"
    "       relayvane --help | --version\n"
    "\n"
    "Forwards new rows of an access-control or attendance database, one text line each, to the\n"
    "TCP clients routed for the row's controller and door. Settings: ./Relayvane.ini in the\n"
    "current directory.\n"
    "\n"
    "  --headless  run without windows, logging to standard output;\n"
    "              SIGINT/SIGTERM stop and exit, SIGHUP stops and runs again\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n";

} // namespace

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (option == "--version") {
            std::cout << "relayvane " << RELAYVANE_VERSION << "\n";
            return 0;
        }
        if (option != "--headless") {
            std::cerr << "relayvane: unknown option '" << option << "'\n" << kUsage;
            return 2;
        }
    }
    // Without the desktop program every start is headless.
    return RunHeadless();
}
