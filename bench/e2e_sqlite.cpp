// End to end on an attendance database: N punches committed in one transaction to a database that
// a running relay watches, timed from the commit until one routed client holds every line. The
// sqlite3 shell then runs the relay's join over the same rows, printing to /dev/null, for scale.
//
//   bench_e2e_sqlite [--punches N] [--runs R] [--binary PATH]
//
// Without --binary the relay runs in this process (the run controller, server and scanner), with
// the console log writing every line to /dev/null. With --binary the built program runs headless
// as a child, its log appended to a file. scan_interval is 0, so the time is that of the relay's
// work, not of its polling pause.

#include "app/ConsoleLog.h"
#include "app/RunController.h"
#include "bench/RelayWarmUp.h"
#include "tests/AttendanceDb.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testkit::AttendanceDb;
using testkit::Punch;

// The relay's row query, so that the shell does the same work.
const char* const kRowQuery =
    "select a.*, b.MachineID, b.DoorID, b.DeviceName, b.IPAddress, c.EmployeeName "
    "from DeviceLogRegister a, DeviceMaster b, EmployeeMaster c "
    "where a.DeviceID = b.MachineID and a.EnrollID = c.EnrollID and a.ID > %d order by a.ID";

constexpr int kDevice = 1;
constexpr int kEmployees = 200;

struct Options {
    int punches = 100000;
    int runs = 3;
    std::string binary;
};

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--punches") {
            options.punches = std::atoi(argv[i + 1]);
        } else if (name == "--runs") {
            options.runs = std::atoi(argv[i + 1]);
        } else if (name == "--binary") {
            options.binary = std::filesystem::absolute(argv[i + 1]).string();
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    return options;
}

// The relay under measure: in this process, or the built program as a child.
class Relay {
public:
    Relay(const Options& options, const std::filesystem::path& dir)
    {
        if (!options.binary.empty()) {
            m_child.emplace(options.binary, dir);
            return;
        }
        m_devNull.open("/dev/null");
        m_log = std::make_unique<CConsoleLog>(m_devNull);
        m_run = std::make_unique<CRunController>(m_log.get());
        m_run->Run();
    }
    ~Relay()
    {
        if (m_child) {
            m_child->Terminate(5s);
        }
    }

private:
    std::ofstream m_devNull;
    std::unique_ptr<CConsoleLog> m_log;
    std::unique_ptr<CRunController> m_run;  // declared after the log: stopped before it ends
    std::optional<testkit::RelayChild> m_child;
};


// Reads until the client holds expected.size() bytes, comparing as they arrive rather than
// storing them, so that the client costs little beside the relay. Returns how many bytes arrived
// matching, before a difference, the timeout or the end of the stream.
std::size_t ReceiveExpected(testkit::Client& client, const std::string& expected, std::chrono::seconds timeout)
{
    std::vector<char> buffer(1 << 18);
    std::size_t matching = 0;
    const auto deadline = Clock::now() + timeout;
    while (matching < expected.size() && Clock::now() < deadline) {
        pollfd ready{client.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) < 0) {
            break;
        }
        if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t got = ::recv(client.fd(), buffer.data(), std::min(buffer.size(), expected.size() - matching), 0);
        if (got <= 0) {
            break;
        }
        if (std::memcmp(buffer.data(), expected.data() + matching, static_cast<std::size_t>(got)) != 0) {
            break;
        }
        matching += static_cast<std::size_t>(got);
    }
    return matching;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = ParseOptions(argc, argv);
        testkit::ScopedWorkDir dir;
        const int port = testkit::FreePort();
        dir.WriteFile("Relayvane.ini", "[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=0\n"
                                       "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" +
                                           std::to_string(port) + "\n");
        AttendanceDb db(dir.path() / "attendance.db");
        db.CreateTables();
        db.AddDevice({kDevice, 1, "Main entrance", "192.168.10.21"});
        for (int e = 1; e <= kEmployees; ++e) {
            db.AddEmployee({e, e % 3 == 0 ? "Zoë Ångström " + std::to_string(e) : "Employee " + std::to_string(e)});
        }

        Relay relay(options, dir.path());
        testkit::Client client = testkit::ConnectWithin(port);
        int nextId = WarmUpRelay(db, client, 1, kDevice, 1);

        std::printf("%d punches committed in one transaction, one routed client (%s relay)\n", options.punches,
                    options.binary.empty() ? "in-process" : "child-process");
        std::vector<double> relayRates;
        std::vector<double> shellRates;
        for (int run = 0; run < options.runs; ++run) {
            std::vector<Punch> punches;
            std::string expected;
            for (int i = 0; i < options.punches; ++i) {
                punches.push_back({nextId + i, kDevice, 1 + i % kEmployees, "2024-02-29 08:00:00"});
                expected += db.LineFor(punches.back());
            }
            const int before = nextId - 1;
            nextId += options.punches;

            db.Execute("begin");
            db.AddPunches(punches);
            const auto start = Clock::now();
            db.Execute("commit");
            const std::size_t matching = ReceiveExpected(client, expected, 300s);
            const double relaySeconds = SecondsSince(start);
            if (matching != expected.size()) {
                std::fprintf(stderr, "run %d: the client's bytes match the expected ones up to %zu of %zu\n", run,
                             matching, expected.size());
                return 1;
            }

            char query[1024];
            std::snprintf(query, sizeof query, kRowQuery, before);
            const std::string shell = "sqlite3 attendance.db '" + std::string(query) + "' > /dev/null";
            const auto shellStart = Clock::now();
            if (std::system(shell.c_str()) != 0) {
                throw std::runtime_error("the sqlite3 shell failed: " + shell);
            }
            const double shellSeconds = SecondsSince(shellStart);

            relayRates.push_back(options.punches / relaySeconds);
            shellRates.push_back(options.punches / shellSeconds);
            std::printf("run %d: relay %.3f s, %.0f rows/s; sqlite3 shell %.3f s, %.0f rows/s; ratio %.2f\n", run,
                        relaySeconds, relayRates.back(), shellSeconds, shellRates.back(),
                        relayRates.back() / shellRates.back());
        }
        std::printf("median: relay %.0f rows/s, sqlite3 shell %.0f rows/s, ratio %.2f\n", Median(relayRates),
                    Median(shellRates), Median(relayRates) / Median(shellRates));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_e2e_sqlite: %s\n", error.what());
        return 1;
    }
}
