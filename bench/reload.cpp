// Reload storm: one client connected throughout, the relay reloaded (SIGHUP) at a steady pace with
// settings that change around the client's route, while a writer commits punches at a steady rate.
// The goal: every punch reaches the client once and in order, and the client is never disconnected.
//
// Usage: bench_reload --relay build/relayvane [--seconds 60] [--every-ms 100] [--rate 1000]

#include "tests/ReloadStorm.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char* argv[])
{
    testkit::ReloadStormOptions options;
    options.duration = std::chrono::seconds(60);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--relay") {
            options.binary = std::filesystem::absolute(argv[i + 1]);
        } else if (option == "--seconds") {
            options.duration = std::chrono::seconds(std::max(1, std::atoi(argv[i + 1])));
        } else if (option == "--every-ms") {
            options.reloadEvery = std::chrono::milliseconds(std::max(1, std::atoi(argv[i + 1])));
        } else if (option == "--rate") {
            options.nPunchesPerSecond = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    if (options.binary.empty() || !std::filesystem::exists(options.binary)) {
        std::fprintf(stderr, "usage: bench_reload --relay <path to relayvane> [--seconds 60] [--every-ms 100] "
                             "[--rate 1000]\n");
        return 2;
    }
    std::printf("reload storm: %lld s, a reload every %lld ms, %d punches/s\n",
                static_cast<long long>(options.duration.count() / 1000),
                static_cast<long long>(options.reloadEvery.count()), options.nPunchesPerSecond);
    const testkit::ReloadStormResult result = testkit::RunReloadStorm(options);
    if (!result.bStarted) {
        std::fprintf(stderr, "the relay did not serve the client:\n%s\n", result.strLog.c_str());
        return 1;
    }
    std::printf("punches committed   %zu\n", result.nCommitted);
    std::printf("lines received      %zu\n", result.nReceived);
    std::printf("lost                %zu\n", result.nLost);
    std::printf("duplicated          %zu\n", result.nDuplicated);
    std::printf("in order            %s\n", result.bInOrder ? "yes" : "no");
    std::printf("disconnects         %zu\n", result.nDisconnects);
    std::printf("reloads sent        %zu\n", result.nReloadsSent);
    std::printf("reloads applied     %zu\n", result.nReloadsApplied);
    const bool met = result.nLost == 0 && result.nDuplicated == 0 && result.bInOrder && result.nDisconnects == 0;
    std::printf("goal                %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
