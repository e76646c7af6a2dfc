// Soak: the real relay on a SQLite attendance database under a steady mixed load.
//   50 steady clients (two routed ports) check every byte they receive against the punches
//   committed so far; 10 clients connect and leave in a loop (half of them with a reset);
//   2 clients never read (tiny receive buffers) and must be dropped at the 32 MiB cap;
//   a writer commits random batches of punches, ids shuffled inside each batch, some that join
//   no employee and some for an unrouted door.
// At the end: every steady client holds exactly its expected bytes in id order, the relay's
// resident memory stayed under 256 MiB, its descriptors are back to their count before the
// clients came, and its log holds exactly one drop line for each client that never read.
// The writer's batches and the churning clients' choices come from one seed, printed at the start
// and with a failure (the load still follows the clock, so a rerun is alike, not identical).
// Usage: bench_soak --relay build/relayvane [--seconds 600] [--seed 12345]

#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSteadyClients = 50;
constexpr int kChurnClients = 10;
constexpr int kSilentClients = 2;
constexpr std::size_t kMemoryLimitKiB = 256 * 1024;
constexpr int kEmployees = 60;
constexpr int kUnknownEnrollId = 9999;
// Bytes per second on each routed port while the silent clients are still filed, and after.
constexpr double kFastRate = 4e6;
constexpr double kSlowRate = 3e5;

int g_failures = 0;

void Check(bool ok, const std::string& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    g_failures += ok ? 0 : 1;
}

// Employee names from 20 to about 2 000 bytes, with multi-byte characters, so that lines vary in
// length and the silent clients reach the cap within seconds.
std::string EmployeeName(int enrollId)
{
    const std::string piece = "M\xC3\xBCller-\xE7\x8E\x8B-";
    std::string name = "E";
    name += std::to_string(enrollId);
    name += '-';
    const std::size_t length = 20 + static_cast<std::size_t>(enrollId * 997) % 1900;
    while (name.size() < length) {
        name += piece;
    }
    return name;
}

// Everything about a punch follows from its id, so expected bytes need no record of the past.
testkit::Punch PunchFor(int id)
{
    testkit::Punch punch;
    punch.id = id;
    punch.deviceId = (id % 7) < 3 ? 1 : (id % 7) < 6 ? 2 : 3;  // device 3: a door without a route
    punch.enrollId = id % 53 == 0 ? kUnknownEnrollId : 1 + (id * 7919) % kEmployees;
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-15 %02d:%02d:%02d", (id / 3600) % 24, (id / 60) % 60, id % 60);
    punch.punchTime = time;
    return punch;
}

// A steady client: compares each byte it receives with the lines of its route, in id order.
struct SteadyClient {
    int fd = -1;
    int device = 0;          // the device whose punches its port carries
    int nextId = 1;          // the punch whose line it expects next
    std::string expected;    // that line
    std::size_t offset = 0;  // bytes of it received
    bool wrong = false;
    std::string fault;
};

class Verifier {
public:
    explicit Verifier(const testkit::AttendanceDb& db) : m_db(db) {}

    // Moves nextId to the next punch that reaches the client's port.
    void Advance(SteadyClient& client) const
    {
        for (;; ++client.nextId) {
            const testkit::Punch punch = PunchFor(client.nextId);
            if (punch.deviceId == client.device && punch.enrollId != kUnknownEnrollId) {
                client.expected = m_db.LineFor(punch);
                client.offset = 0;
                return;
            }
        }
    }

    void Receive(SteadyClient& client, const char* data, std::size_t size) const
    {
        while (size > 0 && !client.wrong) {
            const std::size_t take = std::min(size, client.expected.size() - client.offset);
            if (std::memcmp(data, client.expected.data() + client.offset, take) != 0) {
                client.wrong = true;
                client.fault = "bytes differ inside the line of punch " + std::to_string(client.nextId);
                return;
            }
            client.offset += take;
            data += take;
            size -= take;
            if (client.offset == client.expected.size()) {
                ++client.nextId;
                Advance(client);
            }
        }
    }

private:
    const testkit::AttendanceDb& m_db;
};

std::string DropLine(int clientPort)
{
    return "client ip = 127.0.0.1, port = " + std::to_string(clientPort) + " failed to send data, disconnected";
}

// Drop lines for these client ports (clients that leave with a reset are dropped too). Steady and
// silent clients own their local ports, so a churn client's drop line never names one of them.
std::size_t SilentDrops(const testkit::RelayChild& child, const std::vector<int>& clientPorts)
{
    std::size_t count = 0;
    for (const std::string& line : child.LinesWith("failed to send data, disconnected")) {
        count += std::count_if(clientPorts.begin(), clientPorts.end(),
                               [&](int port) { return line.ends_with(DropLine(port)); });
    }
    return count;
}

} // namespace

int main(int argc, char* argv[])
{
    fs::path relay;
    int seconds = 600;
    unsigned seed = 12345;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--relay") {
            relay = fs::absolute(argv[i + 1]);
        } else if (option == "--seconds") {
            seconds = std::max(10, std::atoi(argv[i + 1]));
        } else if (option == "--seed") {
            seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        }
    }
    if (relay.empty() || !fs::exists(relay)) {
        std::fprintf(stderr, "usage: bench_soak --relay <path to relayvane> [--seconds 600] [--seed 12345]\n");
        return 2;
    }

    char pattern[] = "/tmp/relayvane-soak-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const int portA = testkit::FreePort();
    int portB = testkit::FreePort();
    while (portB == portA) {
        portB = testkit::FreePort();
    }
    const fs::path ini = dir / "Relayvane.ini";
    profile::WriteString("network", "count", "2", ini);
    profile::WriteString("network", "CONTROLID0", "1", ini);
    profile::WriteString("network", "DOORID0", "1", ini);
    profile::WriteString("network", "LISTEN_PORT0", std::to_string(portA), ini);
    profile::WriteString("network", "CONTROLID1", "2", ini);
    profile::WriteString("network", "DOORID1", "1", ini);
    profile::WriteString("network", "LISTEN_PORT1", std::to_string(portB), ini);
    profile::WriteString("database", "dbtype", "1", ini);
    profile::WriteString("database", "dbname", "attendance.db", ini);
    profile::WriteString("database", "scan_interval", "1", ini);

    testkit::AttendanceDb db(dir / "attendance.db");
    // The relay reads while the writer commits; neither waits for the other, and the writer does
    // not wait for the disk: what is measured is the relay.
    db.Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
    db.CreateTables();
    db.AddDevice({1, 1, "Gate A", "10.0.0.1"});
    db.AddDevice({2, 1, "Gate B", "10.0.0.2"});
    db.AddDevice({3, 2, "Unrouted", "10.0.0.3"});
    for (int e = 1; e <= kEmployees; ++e) {
        db.AddEmployee({e, EmployeeName(e)});
    }

    std::printf("soak: %d s, seed %u, relay %s, directory %s, ports %d and %d\n", seconds, seed, relay.c_str(),
                dir.c_str(), portA, portB);
    testkit::RelayChild child(relay, dir);
    if (!child.WaitForLines("connect to database successed", 1, 10s)) {
        std::fprintf(stderr, "the relay did not start:\n%s\n", child.Log().c_str());
        return 1;
    }
    // Let the first cycle's probe run, so that the database's descriptors are open.
    std::this_thread::sleep_for(1500ms);
    const std::size_t descriptorsBefore = child.OpenDescriptors();

    const Verifier verifier(db);
    std::vector<SteadyClient> steady(kSteadyClients);
    for (int i = 0; i < kSteadyClients; ++i) {
        steady[i].fd = testkit::ConnectLoopback(i % 2 == 0 ? portA : portB, false, 0, true);
        steady[i].device = i % 2 == 0 ? 1 : 2;
        verifier.Advance(steady[i]);
        if (steady[i].fd < 0) {
            std::fprintf(stderr, "cannot connect\n");
            return 1;
        }
    }
    std::vector<int> silent;
    std::vector<int> silentPorts;
    for (int i = 0; i < kSilentClients; ++i) {
        silent.push_back(testkit::ConnectLoopback(portA, false, 4096, true));
        silentPorts.push_back(testkit::LocalPortOf(silent.back()));
    }
    if (!child.WaitForLines("new client, ip = ", kSteadyClients + kSilentClients, 10s)) {
        std::fprintf(stderr, "the relay did not accept every client\n");
        return 1;
    }

    std::atomic<bool> stopLoad{false};
    std::atomic<bool> stopReading{false};
    std::atomic<std::size_t> peakKiB{0};
    std::atomic<long> churnCycles{0};
    std::atomic<int> finalId{0};     // the last punch, once the writer has finished
    std::atomic<bool> complete{false};

    std::thread reader([&] {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < steady.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, steady[i].fd, &event);
        }
        std::vector<char> buffer(1 << 20);
        epoll_event events[64];
        while (!stopReading) {
            if (const int last = finalId; last > 0 && !complete) {
                complete = std::all_of(steady.begin(), steady.end(), [&](const SteadyClient& client) {
                    return client.wrong || (client.nextId > last && client.offset == 0);
                });
            }
            const int ready = ::epoll_wait(epoll, events, 64, 100);
            for (int k = 0; k < ready; ++k) {
                SteadyClient& client = steady[events[k].data.u64];
                const ssize_t got = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    verifier.Receive(client, buffer.data(), static_cast<std::size_t>(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    client.wrong = true;
                    client.fault = "the relay closed the connection";
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                }
            }
        }
        ::close(epoll);
    });

    std::vector<std::thread> churners;
    for (int c = 0; c < kChurnClients; ++c) {
        churners.emplace_back([&, c] {
            std::mt19937 random(seed + static_cast<unsigned>(c + 1) * 7919u);
            std::vector<char> buffer(65536);
            while (!stopLoad) {
                const int fd = testkit::ConnectLoopback(random() % 2 ? portA : portB);
                if (fd < 0) {
                    continue;
                }
                const auto until = Clock::now() + std::chrono::milliseconds(random() % 300);
                while (Clock::now() < until && !stopLoad) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 20) > 0 && ::recv(fd, buffer.data(), buffer.size(), 0) <= 0) {
                        break;
                    }
                }
                if (random() % 2) {
                    const linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                ::close(fd);
                ++churnCycles;
            }
        });
    }

    std::thread monitor([&] {
        while (!stopReading) {
            peakKiB = std::max(peakKiB.load(), child.ResidentKiB());
            std::this_thread::sleep_for(100ms);
        }
    });

    // The writer, on this thread: random batches at a byte rate per port.
    std::mt19937 random(seed);
    const auto start = Clock::now();
    const auto writeUntil = start + std::chrono::seconds(seconds);
    double bytesPerPort = 0;
    int nextId = 1;
    long batches = 0;
    // Fast until both silent clients are dropped, then slow: a ten-minute run stays light.
    std::optional<std::pair<double, double>> dropped;  // (time, bytes) when it happened
    auto nextDropCheck = start;
    while (Clock::now() < writeUntil) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!dropped && Clock::now() >= nextDropCheck) {
            nextDropCheck = Clock::now() + 1s;
            if (SilentDrops(child, silentPorts) >= kSilentClients) {
                dropped.emplace(elapsed, bytesPerPort);
            }
        }
        const double allowed =
            dropped ? dropped->second + kSlowRate * (elapsed - dropped->first) : kFastRate * elapsed;
        if (bytesPerPort >= allowed) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        std::vector<testkit::Punch> batch;
        const int size = 1 + static_cast<int>(random() % 400);
        for (int k = 0; k < size; ++k) {
            batch.push_back(PunchFor(nextId + k));
            bytesPerPort += static_cast<double>(db.LineFor(batch.back()).size()) * 3.0 / 7.0;
        }
        nextId += size;
        if (random() % 3 == 0) {
            std::shuffle(batch.begin(), batch.end(), random);
        }
        db.AddPunches(batch);
        ++batches;
    }
    const int lastId = nextId - 1;
    stopLoad = true;
    for (std::thread& churner : churners) {
        churner.join();
    }
    std::printf("writer: %d punches in %ld batches, %.1f MB per port; %ld churn connections\n", lastId,
                batches, bytesPerPort / 1e6, churnCycles.load());

    // Every steady client reaches the last punch of its route, and nothing more comes.
    finalId = lastId;
    const auto drainStart = Clock::now();
    testkit::WaitUntil([&] { return complete.load(); }, 120s);
    std::printf("clients complete %.1f s after the last commit\n",
                std::chrono::duration<double>(Clock::now() - drainStart).count());
    std::this_thread::sleep_for(500ms);
    stopReading = true;
    reader.join();
    monitor.join();

    int wrong = 0;
    int behind = 0;
    for (const SteadyClient& client : steady) {
        if (client.wrong) {
            ++wrong;
            std::printf("  client on device %d: %s\n", client.device, client.fault.c_str());
        } else if (client.nextId <= lastId || client.offset != 0) {
            ++behind;
            std::printf("  client on device %d stopped at punch %d (+%zu bytes)\n", client.device, client.nextId,
                        client.offset);
        }
    }
    Check(wrong == 0 && behind == 0, "every steady client holds exactly the lines of its route, in id order (" +
                                         std::to_string(wrong) + " wrong, " + std::to_string(behind) + " short)");
    const std::size_t peak = std::max(peakKiB.load(), child.PeakResidentKiB());
    Check(peak < kMemoryLimitKiB, "peak resident memory " + std::to_string(peak / 1024) + " MiB (limit 256)");
    for (std::size_t i = 0; i < silentPorts.size(); ++i) {
        const std::size_t count = SilentDrops(child, {silentPorts[i]});
        Check(count == 1, "silent client " + std::to_string(i) + " dropped once (" + std::to_string(count) + ")");
    }
    std::vector<int> steadyPorts;
    for (const SteadyClient& client : steady) {
        steadyPorts.push_back(testkit::LocalPortOf(client.fd));
    }
    const std::size_t steadyDrops = SilentDrops(child, steadyPorts);
    Check(steadyDrops == 0, "no steady client dropped");

    for (SteadyClient& client : steady) {
        ::close(client.fd);
    }
    for (const int fd : silent) {
        ::close(fd);
    }
    std::size_t descriptorsAfter = 0;
    testkit::WaitUntil([&] { return (descriptorsAfter = child.OpenDescriptors()) == descriptorsBefore; }, 20s);
    Check(descriptorsAfter == descriptorsBefore, "descriptors back to " + std::to_string(descriptorsBefore) +
                                                     " (now " + std::to_string(descriptorsAfter) + ")");
    const std::optional<int> status = child.Terminate(10s);
    Check(status == 0, "the relay ends with status 0 on SIGTERM");

    if (g_failures == 0) {
        fs::remove_all(dir);
        std::printf("soak passed\n");
        return 0;
    }
    std::printf("soak FAILED (seed %u); the relay's directory and log stay in %s\n", seed, dir.c_str());
    return 1;
}
