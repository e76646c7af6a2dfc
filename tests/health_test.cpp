// The relay under a stand-in service manager: start-up and reloads reported, a status line kept
// current, and watchdog keep-alives only while the relay makes progress.

#include "base/SteadyClock.h"
#include "health/HealthCheck.h"
#include "health/RelayStats.h"
#include "settings/Profile.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

// The service manager's protocol (a datagram socket named in NOTIFY_SOCKET) is systemd's; a Windows
// service reports its states to the service control manager (windows_service_e2e).
#if !defined(_WIN32)
#include "tests/AttendanceDb.h"
#include "tests/RelayChild.h"
#include "tests/ServiceManagerStandIn.h"
#endif

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <string>

namespace {

using namespace std::chrono_literals;

#if !defined(_WIN32)
constexpr auto kWatchdog = std::chrono::microseconds(1'000'000);
constexpr auto kDeadline = 15s;

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testkit::WriteOneRouteSettings(m_port);
        m_db.CreateTables();
        m_db.AddDevice({1, 1, "Gate", "10.1.2.3"});
        m_db.AddEmployee({77, "Guest"});
    }

    // Waits for the next status line that contains text; empty when none came in time.
    std::string StatusWith(const std::string& text)
    {
        const auto notification = m_manager.WaitFor(text, kDeadline);
        return notification ? testkit::NotifiedValue(*notification, "STATUS") : std::string();
    }

    testkit::ScopedWorkDir m_dir;
    testkit::AttendanceDb m_db{"attendance.db"};
    int m_port = testkit::FreePort();
    testkit::ServiceManagerStandIn m_manager{m_dir.path(), kWatchdog};
};

TEST_F(ServiceManagerTest, ReadyOnceThePortIsOpenThenStatusAndKeepAlives)
{
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
    const auto ready = m_manager.WaitFor("READY=1", kDeadline);
    ASSERT_TRUE(ready) << relay.Log();
    // Ready means ready: the route's port takes clients from that moment on.
    EXPECT_TRUE(testkit::Connects(m_port));
    EXPECT_EQ(testkit::NotifiedValue(*ready, "STATUS"),
              "running, ports " + std::to_string(m_port) + " open, 0 clients connected, no row yet");

    testkit::Client client = testkit::ConnectWithin(m_port);
    const int nLastId = testkit::PunchUntilReceived(m_db, client, 41, 1, 77, kDeadline);
    ASSERT_NE(nLastId, 0) << relay.Log();
    const std::string status = StatusWith("last row " + std::to_string(nLastId) + " at ");
    EXPECT_TRUE(status.starts_with("running, ports " + std::to_string(m_port) + " open, 1 clients connected"))
        << status;

    // Keep-alives go on every half interval while nothing stalls.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_manager.WaitFor("WATCHDOG=1", kDeadline)) << "keep-alive " << i;
    }
}

TEST_F(ServiceManagerTest, KeepAlivesStopWhileTheScannerIsInsideAQueryThatDoesNotEnd)
{
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
    ASSERT_TRUE(m_manager.WaitFor("WATCHDOG=1", kDeadline)) << relay.Log();

    // A table that becomes a view without end: the scanner's next "select max(ID)" never returns.
    m_db.MakeLogEndless();
    const std::string stuck = StatusWith("scanner inside one query for ");
    ASSERT_FALSE(stuck.empty()) << relay.Log();
    const std::size_t nStuckAt = m_manager.Received().size();
    // The status goes on counting the seconds; not one keep-alive comes among those reports.
    ASSERT_FALSE(StatusWith("scanner inside one query for ").empty());
    ASSERT_FALSE(StatusWith("scanner inside one query for ").empty());
    const std::vector<std::string>& received = m_manager.Received();
    for (std::size_t i = nStuckAt; i < received.size(); ++i) {
        EXPECT_EQ(received[i].find("WATCHDOG=1"), std::string::npos) << received[i];
    }
    // Its scanner never ends, so the relay cannot stop by itself: this is what the watchdog is for.
    ::kill(relay.Pid(), SIGKILL);
    EXPECT_EQ(relay.Terminate(kDeadline), 128 + SIGKILL);
}

// Whether a keep-alive is among the notifications received so far.
bool AnyKeepAlive(const std::vector<std::string>& received)
{
    return std::ranges::any_of(received, [](const std::string& n) { return n.find("WATCHDOG=1") != std::string::npos; });
}

// A relay whose database cannot be opened serves nothing: it is not ready and gets no keep-alive,
// so the service manager can act, while it tries the Run again with a growing pause; once the
// database is there it serves without a restart.
TEST_F(ServiceManagerTest, ARelayStartedBeforeItsDatabaseServesOnceItIsThereAndReportsItsReload)
{
    profile::WriteString("database", "dbname", "later/attendance.db");
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
    EXPECT_EQ(StatusWith("Run tried again in 2 s"),
              "stopped, Run tried again in 2 s, database error: unable to open database file, nothing serves")
        << relay.Log();
    for (const std::string& notification : m_manager.Received()) {
        EXPECT_EQ(notification.find("READY=1"), std::string::npos) << notification;
    }
    EXPECT_FALSE(AnyKeepAlive(m_manager.Received()));
    // The status can come before the console has written the line that goes with it.
    ASSERT_TRUE(relay.WaitForLines("Not serving: Run will be tried again in 2 s", 1, kDeadline)) << relay.Log();
    EXPECT_EQ(relay.CountLines("Not serving: Run will be tried again in 1 s"), 1u) << relay.Log();
    EXPECT_EQ(relay.CountLines("Not serving: Run will be tried again in 2 s"), 1u) << relay.Log();

    std::filesystem::create_directory(m_dir.path() / "later");
    testkit::AttendanceDb later(m_dir.path() / "later" / "attendance.db");
    later.CreateTables();
    later.AddDevice({1, 1, "Gate", "10.1.2.3"});
    later.AddEmployee({77, "Guest"});
    const auto ready = m_manager.WaitFor("READY=1", kDeadline);
    ASSERT_TRUE(ready) << relay.Log();
    // The open error goes once a scan cycle has succeeded, which may not have come yet.
    EXPECT_TRUE(testkit::NotifiedValue(*ready, "STATUS")
                    .starts_with("running, ports " + std::to_string(m_port) + " open, 0 clients connected"))
        << *ready;
    testkit::Client client = testkit::ConnectWithin(m_port);
    EXPECT_NE(testkit::PunchUntilReceived(later, client, 41, 1, 77, kDeadline), 0) << relay.Log();
    EXPECT_TRUE(m_manager.WaitFor("WATCHDOG=1", kDeadline));

    ::kill(relay.Pid(), SIGHUP);
    ASSERT_TRUE(m_manager.WaitFor("RELOADING=1", kDeadline));
    const auto reloaded = m_manager.WaitFor("READY=1", kDeadline);
    ASSERT_TRUE(reloaded) << relay.Log();
    EXPECT_TRUE(testkit::NotifiedValue(*reloaded, "STATUS").starts_with("running, ports ")) << *reloaded;
    EXPECT_TRUE(m_manager.WaitFor("WATCHDOG=1", kDeadline));
    EXPECT_EQ(relay.Terminate(kDeadline), 0);
    // Sent before the relay ended, so it is waiting in the socket by now.
    EXPECT_TRUE(m_manager.WaitFor("STOPPING=1", kDeadline));
}

// A port that another program holds when the relay starts is tried again until it opens; while
// it is the only port and closed, the relay says so and gets no keep-alive.
TEST_F(ServiceManagerTest, APortTakenAtStartIsServedOnceFreedWithoutARestart)
{
    testkit::PortHolder holder(m_port);
    ASSERT_TRUE(holder.Held());
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
    const std::string port = std::to_string(m_port);
    const auto ready = m_manager.WaitFor("READY=1", kDeadline);
    ASSERT_TRUE(ready) << relay.Log();
    EXPECT_EQ(testkit::NotifiedValue(*ready, "STATUS"),
              "running, ports " + port + " not open, 0 clients connected, no row yet, nothing serves");
    ASSERT_TRUE(relay.WaitForLines("Port " + port + " will be tried again in 2 s", 1, kDeadline)) << relay.Log();
    EXPECT_EQ(relay.CountLines("Port " + port + " Listen failed, please check the port"), 2u) << relay.Log();
    EXPECT_FALSE(AnyKeepAlive(m_manager.Received()));

    holder.Release();
    ASSERT_TRUE(relay.WaitForLines("Port " + port + " listen successed", 1, kDeadline)) << relay.Log();
    EXPECT_TRUE(testkit::Connects(m_port));
    EXPECT_TRUE(StatusWith("ports " + port + " open").starts_with("running, ports " + port + " open, "));
    EXPECT_TRUE(m_manager.WaitFor("WATCHDOG=1", kDeadline)) << relay.Log();
}

#endif

// What progress means: each row is one state of the relay and the verdict for it.
TEST(CheckHealthTest, HealthyUnlessTheNetworkThreadOrTheScannerStalls)
{
    const auto limit = std::chrono::seconds(2);
    const std::int64_t nSecond = 1'000'000'000;
    struct Case {
        const char* name;
        bool bRunning;
        std::int64_t nHeartbeatAge;  // < 0: no network thread
        std::int64_t nCycleAge;      // < 0: between cycles
        const char* problem;         // nullptr: healthy
        int nOpen = 0;               // routed ports open
        int nClosed = 0;             // routed ports that are not open
    };
    const Case cases[] = {
        {"stopped, everything old", false, 9 * nSecond, 9 * nSecond, "nothing serves"},
        {"running, fresh heartbeat, waiting between cycles", true, 0, -1, nullptr},
        {"running, no network thread (no routes)", true, -1, -1, nullptr},
        {"running, a cycle within the limit", true, 0, 1 * nSecond, nullptr},
        {"running, a cycle over the limit", true, 0, 3 * nSecond, "scanner inside one query for 3 s"},
        {"running, heartbeat over the limit", true, 5 * nSecond, -1, "network thread silent for 5 s"},
        {"running, both stall", true, 4 * nSecond, 7 * nSecond,
         "network thread silent for 4 s, scanner inside one query for 7 s"},
        {"running, one port open, one not", true, 0, -1, nullptr, 1, 1},
        {"running, its only port not open", true, 0, -1, "nothing serves", 0, 1},
        {"running, no port open and a stall", true, 0, 3 * nSecond,
         "nothing serves, scanner inside one query for 3 s", 0, 2},
    };
    for (const Case& c : cases) {
        RelayStats stats;
        stats.bRunning = c.bRunning;
        stats.server.bHeartbeat = true;
        stats.server.bNetworkThread = c.nHeartbeatAge >= 0;
        for (int i = 0; i < c.nOpen + c.nClosed; ++i) {
            PortStats& port = stats.server.Port(5000 + i);
            port.bRouted = true;
            port.bOpen = i < c.nOpen;
        }
        // A port of an earlier run, no longer routed, counts for nothing.
        stats.server.Port(6000);
        if (c.nCycleAge >= 0) {
            stats.scan.BeginCycle();
        }
        // The check runs that long after the cycle began.
        const std::int64_t nCheck = SteadyNanos() + std::max<std::int64_t>(c.nCycleAge, 0);
        stats.server.nHeartbeat = nCheck - c.nHeartbeatAge;
        const Health health = CheckHealth(stats, nCheck, limit);
        EXPECT_EQ(health.bHealthy, c.problem == nullptr) << c.name;
        EXPECT_EQ(health.problem, c.problem ? c.problem : "") << c.name;
    }
}

} // namespace
