/*
 * Feeds single punches to a running relay until one comes back, which shows that it now forwards
 * new rows.
 */
#include "bench/RelayWarmUp.h"

#include <chrono>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

int WarmUpRelay(testkit::AttendanceDb& db, testkit::Client& client, int id, int nDevice, int nEmployee)
{
    using Clock = std::chrono::steady_clock;
    // The limit is fixed before id moves: from id 1, punches 1 to 100 are tried.
    for (const int last = id + 100; id < last; ++id) {
        const testkit::Punch punch{id, nDevice, nEmployee};
        db.AddPunches({punch});
        std::string received = client.ReadFor(300ms);
        if (received.empty()) {
            continue;
        }
        const std::string line = db.LineFor(punch);
        const auto deadline = Clock::now() + 10s;
        // Waits for the newest line at the tail, so that its bytes don't mix into the timed
        // stream.
        while (!received.ends_with(line) && Clock::now() < deadline) {
            received += client.ReadFor(50ms);
        }
        return id + 1;
    }
    throw std::runtime_error("the relay delivered none of the warm-up punches");
}
