// The real relay and its limit of open descriptors.
// - Lowered to 64, with 200 connection attempts queued on its port: it does not spin, logs its
//   accept failures at a bounded rate, keeps serving the clients it holds, and accepts again
//   once descriptors are free.
// - Started with the soft limit of 1024 that a login shell gives: it raises the limit and serves
//   1 500 clients.

#include "tests/AttendanceDb.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr rlim_t kDescriptorLimit = 64;
constexpr int kAttempts = 200;

std::string ReadExactly(int fd, std::size_t n, std::chrono::milliseconds timeout)
{
    std::string data;
    char buffer[4096];
    const auto deadline = Clock::now() + timeout;
    while (data.size() < n && Clock::now() < deadline) {
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
        if (got > 0) {
            data.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return data;
}

class FdExhaustionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_port = testkit::FreePort();
        testkit::WriteOneRouteSettings(m_port);
        // Write-ahead logging: the relay opens the log files in its first cycle, before its
        // descriptors run out, and its reads never wait for the test's commits.
        m_db.Execute("PRAGMA journal_mode=WAL");
        m_db.CreateTables();
        m_db.AddDevice({1, 1, "Gate", "10.1.2.3"});
        m_db.AddEmployee({77, "Guest"});
    }

    // Commits one punch and returns its line.
    std::string Punch()
    {
        const testkit::Punch punch{++m_lastId, 1, 77};
        m_db.AddPunches({punch});
        return m_db.LineFor(punch);
    }

    // Client ports the relay logged as accepted.
    std::set<int> AcceptedPorts(const testkit::RelayChild& relay) const
    {
        std::set<int> ports;
        const std::string marker = "new client, ip = 127.0.0.1, port = ";
        for (const std::string& line : relay.LinesWith(marker)) {
            ports.insert(std::stoi(line.substr(line.find(marker) + marker.size())));
        }
        return ports;
    }

    testkit::ScopedWorkDir m_dir;
    testkit::AttendanceDb m_db{"attendance.db"};
    int m_port = 0;
    int m_lastId = 0;
};

TEST_F(FdExhaustionTest, DoesNotSpinKeepsServingAndRecovers)
{
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path(), rlimit{kDescriptorLimit, kDescriptorLimit});
    ASSERT_TRUE(relay.WaitForLines("connect to database successed", 1, 10s)) << relay.Log();
    const std::string acceptFailed = "Poer " + std::to_string(m_port) + " accept client's connection failed";
    {
        // The scanner's first look opens the database's log files and its file watch: a punch
        // that arrives proves it done before the descriptors run out.
        testkit::Client first(m_port);
        std::string received;
        std::string last;
        const auto deadline = Clock::now() + 20s;
        while (received.empty() && Clock::now() < deadline) {
            last = Punch();
            received = first.ReadFor(1500ms);
        }
        // Every punch written so far is behind the relay before the others connect.
        while (!received.ends_with(last) && Clock::now() < deadline) {
            received += first.ReadFor(50ms);
        }
        ASSERT_TRUE(received.ends_with(last)) << "the warm-up punches did not reach the first client";
    }

    std::vector<int> attempts;
    for (int i = 0; i < kAttempts; ++i) {
        // Connections the kernel completes whether or not the relay accepts them.
        attempts.push_back(testkit::ConnectLoopback(m_port, true));
    }
    ASSERT_TRUE(relay.WaitForLines(acceptFailed, 1, 10s)) << "the relay never ran out of descriptors";

    // Ten seconds out of descriptors, while the clients it holds keep receiving punches.
    const double cpuBefore = relay.CpuSeconds();
    const std::size_t failuresBefore = relay.CountLines(acceptFailed);
    const auto start = Clock::now();
    const std::set<int> accepted = AcceptedPorts(relay);
    ASSERT_GT(accepted.size(), 10u);
    ASSERT_LT(accepted.size(), static_cast<std::size_t>(kDescriptorLimit));
    int punches = 0;
    while (Clock::now() - start < 10s) {
        const std::string line = Punch();
        ++punches;
        for (const int fd : attempts) {
            if (accepted.contains(testkit::LocalPortOf(fd))) {
                ASSERT_EQ(ReadExactly(fd, line.size(), 10s), line) << "punch " << punches;
            }
        }
        std::this_thread::sleep_for(500ms);  // paces the punches; nothing is timed by it
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = relay.CpuSeconds() - cpuBefore;
    const std::size_t failures = relay.CountLines(acceptFailed) - failuresBefore;
    std::printf("out of descriptors for %.1f s: %.2f s CPU, %zu accept failures logged, %zu clients served\n",
                seconds, cpu, failures, accepted.size());
    EXPECT_LT(cpu, 1.0) << "CPU seconds over " << seconds << " s out of descriptors";
    EXPECT_LE(static_cast<double>(failures), 12.0 * seconds) << "accept failures logged in " << seconds << " s";
    EXPECT_GE(failures, 1u);

    // Free the descriptors: every client leaves, the backlog drains, and a new client is served.
    for (const int fd : attempts) {
        ::close(fd);
    }
    testkit::Client fresh(m_port);
    ASSERT_TRUE(testkit::WaitUntil([&] { return AcceptedPorts(relay).contains(fresh.LocalPort()); }, 20s))
        << "the relay did not accept again";
    const std::string line = Punch();
    EXPECT_EQ(fresh.ReadExactly(line.size(), 10s), line);
    EXPECT_EQ(relay.Terminate(10s), 0);
}

TEST_F(FdExhaustionTest, RaisesTheUsualSoftLimitAndServesThousandsOfClients)
{
    constexpr rlim_t kUsualSoftLimit = 1024;
    constexpr std::size_t kClients = 1500;
    // The relay and this process each hold the clients and some descriptors of their own.
    constexpr rlim_t kNeeded = kClients + 200;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < kNeeded) {
        GTEST_SKIP() << "the hard limit of open descriptors is " << limit.rlim_max << "; this test needs "
                     << kNeeded;
    }
    if (limit.rlim_cur < kNeeded) {
        const rlimit raised{kNeeded, limit.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path(), rlimit{kUsualSoftLimit, limit.rlim_max});
    ASSERT_TRUE(relay.WaitForLines("connect to database successed", 1, 10s)) << relay.Log();

    std::vector<testkit::Client> clients;
    clients.reserve(kClients);
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.emplace_back(m_port);
    }
    ASSERT_TRUE(relay.WaitForLines("new client, ip = ", kClients, 60s))
        << relay.CountLines("new client, ip = ") << " clients accepted, "
        << relay.CountLines("accept client's connection failed") << " accept failures logged";

    // Punches committed before the scanner's first look count as seen: commit until one arrives.
    std::string line;
    const auto deadline = Clock::now() + 20s;
    while (line.empty() && Clock::now() < deadline) {
        Punch();
        line = clients.front().ReadFor(1500ms);
    }
    ASSERT_FALSE(line.empty()) << "no punch reached the first client";
    std::size_t served = 1;
    for (std::size_t i = 1; i < kClients; ++i) {
        served += clients[i].ReadExactly(line.size(), 10s) == line ? 1 : 0;
    }
    EXPECT_EQ(served, kClients);
    EXPECT_EQ(relay.Terminate(10s), 0);
}

} // namespace
