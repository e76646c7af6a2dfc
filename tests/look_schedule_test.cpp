#include "scanners/LookSchedule.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The waits a schedule gives, n calls of NextWait.
std::vector<milliseconds> Waits(CLookSchedule& schedule, std::size_t n)
{
    std::vector<milliseconds> waits;
    for (std::size_t i = 0; i < n; ++i) {
        waits.push_back(schedule.NextWait());
    }
    return waits;
}

TEST(LookSchedule, WithoutChangesEveryWaitIsTheInterval)
{
    const struct {
        int nScanInterval;
        // Negative intervals count as 0. INT_MAX seconds exceed 32 bits once turned into
        // milliseconds, so the expected value is computed in 64 bits.
        milliseconds wait;
    } cases[] = {{5, 5000ms}, {1, 1000ms}, {0, 0ms}, {-3, 0ms}, {INT_MAX, milliseconds(std::int64_t{INT_MAX} * 1000)}};
    for (const auto& c : cases) {
        CLookSchedule schedule(c.nScanInterval);
        EXPECT_EQ(Waits(schedule, 3), std::vector<milliseconds>(3, c.wait)) << c.nScanInterval;
    }
}

TEST(LookSchedule, AfterAChangeDenseLooksThenDoublingPausesThenTheInterval)
{
    CLookSchedule schedule(5);
    schedule.Woken();
    // For 5 s the full course is kDenseLooks waits of 2 ms, eight pauses doubling from 4 to 512
    // ms, then 5000 ms.
    std::vector<milliseconds> expected(CLookSchedule::kDenseLooks, 2ms);
    for (const milliseconds pause : {4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 256ms, 512ms}) {
        expected.push_back(pause);
    }
    expected.push_back(5000ms);
    EXPECT_EQ(Waits(schedule, expected.size()), expected);

    // Found rows end the dense looks at once; a later change starts them over.
    schedule.Woken();
    EXPECT_EQ(schedule.NextWait(), 2ms);
    schedule.FoundRows();
    EXPECT_EQ(schedule.NextWait(), 4ms);
    schedule.FoundRows();  // in the doubling pauses already: they go on
    EXPECT_EQ(schedule.NextWait(), 8ms);
    schedule.Woken();
    EXPECT_EQ(schedule.NextWait(), 2ms);
}

// A reload's new scan_interval: the next wait is the new interval, and it bounds the looks as well,
// without starting them over.
TEST(LookSchedule, ANewIntervalTakesTheNextWait)
{
    CLookSchedule schedule(5);
    EXPECT_EQ(schedule.NextWait(), 5000ms);
    schedule.SetInterval(2);
    EXPECT_EQ(schedule.NextWait(), 2000ms);
    schedule.Woken();
    EXPECT_EQ(schedule.NextWait(), 2ms);
    schedule.SetInterval(0);
    EXPECT_EQ(Waits(schedule, 2), (std::vector<milliseconds>{0ms, 0ms}));
}

TEST(LookSchedule, NoLookWaitsLongerThanTheInterval)
{
    // With 0 even the 2 ms looks must shrink to nothing; with 1 the longest pause, 512 ms, already
    // lies below 1000 ms.
    for (const int nScanInterval : {0, 1}) {
        CLookSchedule schedule(nScanInterval);
        schedule.Woken();
        for (const milliseconds wait : Waits(schedule, CLookSchedule::kLooks + 1)) {
            EXPECT_LE(wait, milliseconds(nScanInterval * 1000)) << nScanInterval;
        }
    }
}

} // namespace
