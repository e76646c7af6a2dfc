#include "scanners/ScanWorker.h"

#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs Stop on another thread; the future is ready once Stop has returned.
std::future<void> StopAsync(CScanWorker& worker)
{
    return std::async(std::launch::async, [&worker] { worker.Stop(); });
}

// A worker body that counts its cycles and waits nSeconds between them.
struct CountingBody {
    CScanWorker& worker;
    int nSeconds;
    std::atomic<int>& cycles;
    void operator()() const
    {
        do {
            ++cycles;
        } while (worker.Wait(nSeconds));
    }
};

TEST(ScanWorker, StopEndsALongWaitAtOnce)
{
    for (const int nSeconds : {60, INT_MAX}) {
        CScanWorker worker;
        std::atomic<int> cycles{0};
        ASSERT_TRUE(worker.Start(CountingBody{worker, nSeconds, cycles}));
        ASSERT_TRUE(testkit::WaitUntil([&] { return cycles == 1; }));
        EXPECT_EQ(StopAsync(worker).wait_for(5s), std::future_status::ready) << nSeconds;
        EXPECT_EQ(cycles, 1);
    }
}

TEST(ScanWorker, ZeroAndNegativeIntervalsCycleWithoutPauseAndStillStop)
{
    for (const int nSeconds : {0, -1, INT_MIN}) {
        CScanWorker worker;
        std::atomic<int> cycles{0};
        ASSERT_TRUE(worker.Start(CountingBody{worker, nSeconds, cycles}));
        EXPECT_TRUE(testkit::WaitUntil([&] { return cycles > 1000; })) << nSeconds;
        EXPECT_EQ(StopAsync(worker).wait_for(5s), std::future_status::ready) << nSeconds;
    }
}

TEST(ScanWorker, StopLetsTheCycleInProgressFinishAndRunsNoFurtherStep)
{
    CScanWorker worker;
    std::promise<void> release;
    std::atomic<bool> inCycle{false};
    std::atomic<int> stepsAfterRelease{0};
    std::atomic<int> cycles{0};
    ASSERT_TRUE(worker.Start([&, released = release.get_future().share()] {
        do {
            ++cycles;
            inCycle = true;
            released.wait();
            ++stepsAfterRelease;
        } while (worker.Wait(0));
    }));
    ASSERT_TRUE(testkit::WaitUntil([&] { return inCycle.load(); }));

    auto stopped = StopAsync(worker);
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // the cycle is not cut short
    release.set_value();
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stepsAfterRelease, 1);
    EXPECT_EQ(cycles, 1);
}

TEST(ScanWorker, StopCancelsTheQueryInProgressAgainUntilTheWorkerHasEnded)
{
    CScanWorker worker;
    std::atomic<int> cancels{0};
    std::atomic<bool> inQuery{false};
    std::atomic<int> cancelsWhenQueryEnded{-1};
    ASSERT_TRUE(worker.Start([&] {
        {
            const CScanWorker::CQuery query(worker, [&] { ++cancels; });
            inQuery = true;
            // Ends at the second cancel only, as a query that its driver had not begun at the first.
            testkit::WaitUntil([&] { return cancels >= 2; }, 60s);
        }
        cancelsWhenQueryEnded = cancels.load();
        worker.Wait(60);
    }));
    ASSERT_TRUE(testkit::WaitUntil([&] { return inQuery.load(); }));
    EXPECT_EQ(StopAsync(worker).wait_for(30s), std::future_status::ready);
    EXPECT_GE(cancelsWhenQueryEnded, 2);
    EXPECT_EQ(cancels, cancelsWhenQueryEnded) << "cancelled after its query had ended";
}

TEST(ScanWorker, StopWithoutStartReturnsAndStartRunsOnce)
{
    CScanWorker never;
    EXPECT_EQ(StopAsync(never).wait_for(5s), std::future_status::ready);

    CScanWorker worker;
    std::atomic<int> runs{0};
    ASSERT_TRUE(worker.Start([&] { ++runs; }));
    EXPECT_FALSE(worker.Start([&] { ++runs; }));
    worker.Stop();
    EXPECT_EQ(runs, 1);
}

TEST(ScanWorker, WaitAfterAStopRequestReturnsFalseAtOnce)
{
    // A stop requested before the worker first waits still ends it at that wait.
    CScanWorker worker;
    std::promise<void> stopRequested;
    std::atomic<bool> waitResult{true};
    ASSERT_TRUE(worker.Start([&, requested = stopRequested.get_future().share()] {
        requested.wait();
        waitResult = worker.Wait(60);
    }));
    auto stopped = StopAsync(worker);
    // Stop has been asked before the worker reaches its wait; give it the go only then.
    ASSERT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    stopRequested.set_value();
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waitResult);
}

TEST(ScanWorker, AWakeEndsALongWaitAndWakesDuringACycleCostExactlyOneMoreCycle)
{
    CScanWorker worker;
    std::promise<void> release;
    std::atomic<int> cycles{0};
    ASSERT_TRUE(worker.Start([&, released = release.get_future().share()] {
        do {
            if (++cycles == 2) {
                released.wait();
            }
        } while (worker.Wait(60));
    }));
    ASSERT_TRUE(testkit::WaitUntil([&] { return cycles == 1; }));
    worker.Wake();
    ASSERT_TRUE(testkit::WaitUntil([&] { return cycles == 2; })) << "a wake did not end the wait";

    // Many changes while the second cycle runs: one more cycle covers them all.
    for (int i = 0; i < 100; ++i) {
        worker.Wake();
    }
    release.set_value();
    EXPECT_TRUE(testkit::WaitUntil([&] { return cycles == 3; }));
    EXPECT_FALSE(testkit::WaitUntil([&] { return cycles > 3; }, 300ms)) << "wakes were queued";
    EXPECT_EQ(StopAsync(worker).wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cycles, 3);
}

TEST(ScanWorker, AStreamOfWakesHoldsCyclesBackOnlyBrieflyAndStopStillEndsIt)
{
    // A change every fraction of a millisecond never lets the burst settle; cycles must run
    // anyway, and a stop must still end the worker inside its settling.
    CScanWorker worker;
    std::atomic<int> cycles{0};
    std::atomic<bool> bWaking{true};
    ASSERT_TRUE(worker.Start(CountingBody{worker, 60, cycles}));
    std::thread waker([&] {
        while (bWaking) {
            worker.Wake();
            std::this_thread::sleep_for(200us);
        }
    });
    EXPECT_TRUE(testkit::WaitUntil([&] { return cycles >= 5; })) << cycles;
    EXPECT_EQ(StopAsync(worker).wait_for(5s), std::future_status::ready);
    bWaking = false;
    waker.join();
}

TEST(ScanWorker, PauseIsEndedOnlyByAStopRequest)
{
    CScanWorker worker;
    std::atomic<bool> bPausing{false};
    std::atomic<int> pauseResult{-1};
    ASSERT_TRUE(worker.Start([&] {
        bPausing = true;
        pauseResult = worker.Pause(60s) ? 1 : 0;
    }));
    ASSERT_TRUE(testkit::WaitUntil([&] { return bPausing.load(); }));
    worker.Wake();  // a change does not end a pause
    EXPECT_FALSE(testkit::WaitUntil([&] { return pauseResult != -1; }, 200ms));
    EXPECT_EQ(StopAsync(worker).wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pauseResult, 0);
}

} // namespace
