// Latency benchmark: the built relay, headless as a child, on a SQLite attendance database. Single
// punches are committed at random moments (fixed seed); for each one the time runs from the return
// of its commit until the last client holds its line. Then the relay's CPU time while idle.
// For each journal mode (write-ahead log, rollback journal) and each way of scanning (woken by
// changes of the file at the default interval; polling alone at 5, 1 and 0 seconds): one client,
// then 100 clients, then idle.
//
//   bench_latency --relay PATH [--punches N] [--gap-ms G] [--idle-seconds S] [--seed N]
//
// Gaps between commits are uniform in [0, 2G] ms (G = 50 by default).

#include "bench/RelayWarmUp.h"
#include "tests/AttendanceDb.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testkit::AttendanceDb;
using testkit::Punch;

constexpr int kDevice = 1;
constexpr int kEmployee = 1;

struct Options {
    std::string relay;
    int punches = 200;
    int gapMs = 50;
    int idleSeconds = 10;
    unsigned seed = 20261216;
};

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--relay") {
            options.relay = std::filesystem::absolute(value).string();
        } else if (name == "--punches") {
            options.punches = std::atoi(value);
        } else if (name == "--gap-ms") {
            options.gapMs = std::atoi(value);
        } else if (name == "--idle-seconds") {
            options.idleSeconds = std::atoi(value);
        } else if (name == "--seed") {
            options.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    if (options.relay.empty()) {
        throw std::invalid_argument("usage: bench_latency --relay PATH [--punches N] [--gap-ms G] "
                                    "[--idle-seconds S] [--seed N]");
    }
    return options;
}

// How the relay scans: woken by changes at the default interval, or polling alone.
struct Scanning {
    const char* name;
    std::string settings;
};

// Punch ids of seven digits: every line has the same length.
int g_nextId = 1000000;


// Reads every client until each holds nLines lines of nLineBytes; the time each line was complete
// at its last client. Client 0's bytes are compared with expected as they come.
std::vector<Clock::time_point> ReadLines(const std::vector<testkit::Client>& clients, std::size_t nLines,
                                         std::size_t nLineBytes, const std::string& expected, Clock::time_point deadline)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ::fcntl(clients[i].fd(), F_SETFL, ::fcntl(clients[i].fd(), F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, clients[i].fd(), &event);
    }
    std::vector<std::size_t> received(clients.size(), 0);
    std::vector<std::size_t> holders(nLines, 0);
    std::vector<Clock::time_point> complete(nLines);
    std::size_t nDone = 0;
    std::vector<char> buffer(1 << 16);
    std::vector<epoll_event> events(256);
    const std::size_t nBytes = nLines * nLineBytes;
    while (nDone < clients.size() && Clock::now() < deadline) {
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
        const auto now = Clock::now();
        for (int e = 0; e < n; ++e) {
            const std::size_t i = events[e].data.u64;
            const ssize_t got = ::read(clients[i].fd(), buffer.data(), buffer.size());
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) {
                    continue;
                }
                throw std::runtime_error("a client's connection ended");
            }
            const std::size_t before = received[i];
            received[i] += static_cast<std::size_t>(got);
            if (received[i] > nBytes ||
                (i == 0 && std::memcmp(buffer.data(), expected.data() + before, static_cast<std::size_t>(got)) != 0)) {
                throw std::runtime_error("a client received other bytes than the punches' lines");
            }
            for (std::size_t line = before / nLineBytes; line < received[i] / nLineBytes; ++line) {
                if (++holders[line] == clients.size()) {
                    complete[line] = now;
                }
            }
            if (received[i] == nBytes) {
                ++nDone;
            }
        }
    }
    ::close(epoll);
    if (nDone < clients.size()) {
        throw std::runtime_error("the clients did not receive every line in time");
    }
    return complete;
}

struct Latencies {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

Latencies Summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.99), ms.back()};
}

// Commits the punches one by one at random moments while the clients read; commit-to-last-client
// latency of each, in milliseconds.
Latencies TimePunches(AttendanceDb& db, const std::vector<testkit::Client>& clients, const Options& options,
                      std::mt19937& random)
{
    std::vector<Punch> punches;
    std::string expected;
    for (int i = 0; i < options.punches; ++i) {
        punches.push_back({g_nextId++, kDevice, kEmployee});
        expected += db.LineFor(punches.back());
    }
    const std::size_t nLineBytes = db.LineFor(punches.front()).size();
    std::vector<Clock::time_point> committed(punches.size());
    std::vector<Clock::time_point> complete;
    std::exception_ptr readError;
    // Room for the slowest polling: the last punch waits a whole interval.
    const auto deadline = Clock::now() + std::chrono::milliseconds(2 * options.gapMs * options.punches) + 30s;
    std::thread reader([&] {
        try {
            complete = ReadLines(clients, punches.size(), nLineBytes, expected, deadline);
        } catch (...) {
            readError = std::current_exception();
        }
    });
    std::uniform_int_distribution<int> gap(0, 2 * options.gapMs * 1000);
    auto moment = Clock::now();
    for (std::size_t i = 0; i < punches.size(); ++i) {
        moment += std::chrono::microseconds(gap(random));
        std::this_thread::sleep_until(moment);
        db.AddPunches({punches[i]});
        committed[i] = Clock::now();
    }
    reader.join();
    if (readError) {
        std::rethrow_exception(readError);
    }
    std::vector<double> ms;
    for (std::size_t i = 0; i < punches.size(); ++i) {
        ms.push_back(std::chrono::duration<double, std::milli>(complete[i] - committed[i]).count());
    }
    return Summarise(ms);
}

void PrintRow(const char* journal, const Scanning& scanning, std::size_t nClients, const Latencies& latencies,
              std::size_t nErrors, const std::string& idle)
{
    std::printf("| %-7s | %-14s | %7zu | %9.1f | %9.1f | %9.1f | %6zu | %10s |\n", journal, scanning.name, nClients,
                latencies.median, latencies.p99, latencies.max, nErrors, idle.c_str());
    std::fflush(stdout);
}

// One relay on a fresh database: one client, then 100, then idle.
void Session(const Options& options, const char* journal, const Scanning& scanning, std::mt19937& random)
{
    testkit::ScopedWorkDir dir;
    const int port = testkit::FreePort();
    dir.WriteFile("Relayvane.ini", "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" +
                                       std::to_string(port) +
                                       "\n[database]\ndbtype=1\ndbname=attendance.db\n" + scanning.settings);
    AttendanceDb db(dir.path() / "attendance.db");
    db.Execute(std::string("pragma journal_mode = ") + journal);
    db.CreateTables();
    db.AddDevice({kDevice, 1, "Main entrance", "192.168.10.21"});
    db.AddEmployee({kEmployee, "Employee 1"});

    testkit::RelayChild relay(options.relay, dir.path());
    if (!relay.WaitForLines("connect to database successed", 1, 10s)) {
        throw std::runtime_error("the relay did not start: " + relay.Log());
    }
    std::vector<testkit::Client> clients;
    clients.push_back(testkit::ConnectWithin(port));
    g_nextId = WarmUpRelay(db, clients.front(), g_nextId, kDevice, kEmployee);
    PrintRow(journal, scanning, 1, TimePunches(db, clients, options, random), relay.CountLines("error"), "");

    while (clients.size() < 100) {
        clients.push_back(testkit::ConnectWithin(port));
    }
    if (!relay.WaitForLines("new client", clients.size(), 30s)) {
        throw std::runtime_error("the relay did not accept every client");
    }
    const Latencies many = TimePunches(db, clients, options, random);

    // Idle once the relay's looks after the last change are over.
    std::this_thread::sleep_for(2s);
    const double cpuBefore = relay.CpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    char idle[32];
    std::snprintf(idle, sizeof idle, "%.2f", 100.0 * (relay.CpuSeconds() - cpuBefore) / idleSeconds);
    PrintRow(journal, scanning, clients.size(), many, relay.CountLines("error"), idle);
    for (const std::string& line : relay.LinesWith("error")) {
        std::fprintf(stderr, "relay (%s, %s): %s\n", journal, scanning.name, line.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = ParseOptions(argc, argv);
        std::mt19937 random(options.seed);
        std::printf("Commit-to-last-client latency of %d single punches, gaps uniform in [0, %d] ms, seed %u;\n"
                    "idle CPU: %% of one core over %d s with nothing committed (100 clients connected).\n",
                    options.punches, 2 * options.gapMs, options.seed, options.idleSeconds);
        std::printf("| journal | scanning       | clients | median ms |    p99 ms |    max ms | errors | idle CPU %% |\n"
                    "|---------|----------------|--------:|----------:|----------:|----------:|-------:|-----------:|\n");
        const std::vector<Scanning> scannings = {{"woken, 5 s", ""},
                                                 {"polling 5 s", "scan_interval=5\nwatch_changes=0\n"},
                                                 {"polling 1 s", "scan_interval=1\nwatch_changes=0\n"},
                                                 {"polling 0 s", "scan_interval=0\nwatch_changes=0\n"}};
        for (const char* journal : {"wal", "delete"}) {
            for (const Scanning& scanning : scannings) {
                Session(options, journal, scanning, random);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_latency: %s\n", error.what());
        return 1;
    }
    return 0;
}
