#include "tests/ReloadStorm.h"

#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDevice = 1;
constexpr int kEmployee = 7;
constexpr char kLineEnd[] = "EmployeeName : Ann";

// Takes whatever arrives on fd until told to stop or the peer ends the connection.
class Reader {
public:
    explicit Reader(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~Reader() { Stop(); }

    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::string Received()
    {
        const std::lock_guard lock(m_mutex);
        return m_received;
    }
    std::size_t Size()
    {
        const std::lock_guard lock(m_mutex);
        return m_received.size();
    }
    bool Ended() const { return m_bEnded; }

private:
    void Run()
    {
        char buffer[65536];
        while (!m_bStop) {
            pollfd fd{m_fd, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) {
                continue;
            }
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                m_bEnded = true;
                return;
            }
            const std::lock_guard lock(m_mutex);
            m_received.append(buffer, static_cast<std::size_t>(got));
        }
    }

    int m_fd;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bEnded{false};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

// Every punch is committed on its own, at the rate asked for, until told to stop; returns the
// last id committed.
int CommitSteadily(AttendanceDb& db, int firstId, int nPerSecond, const std::atomic<bool>& stop)
{
    const auto start = Clock::now();
    int nextId = firstId;
    std::size_t nCommitted = 0;
    while (!stop) {
        const auto due = static_cast<std::size_t>(
            std::chrono::duration<double>(Clock::now() - start).count() * nPerSecond);
        for (; nCommitted < due && !stop; ++nCommitted) {
            db.AddPunches({{nextId++, kDevice, kEmployee}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nextId - 1;
}

// Two settings that both keep route 1_1 on `port` and its client: the second adds a route on
// `other` and an allow list that admits the client, and polls every 2 s instead of every second.
void WriteVariant(bool bSecond, int other)
{
    if (bSecond) {
        // The entry is complete before count names it.
        profile::WriteString("network", "CONTROLID1", "2");
        profile::WriteString("network", "DOORID1", "1");
        profile::WriteString("network", "LISTEN_PORT1", std::to_string(other));
        profile::WriteString("network", "count", "2");
        profile::WriteString("network", "allow", "127.0.0.0/8");
        profile::WriteString("database", "scan_interval", "2");
    } else {
        profile::WriteString("network", "count", "1");
        profile::WriteString("network", "allow", "");
        profile::WriteString("database", "scan_interval", "1");
    }
}

} // namespace

ReloadStormResult RunReloadStorm(const ReloadStormOptions& options)
{
    ReloadStormResult result;
    ScopedWorkDir dir;
    AttendanceDb db(dir.path() / "attendance.db");
    // The writer does not wait for the disk: what is measured is the relay.
    db.Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
    db.CreateTables();
    db.AddDevice({kDevice, 1, "Gate", "10.1.2.3"});
    db.AddEmployee({kEmployee, "Ann"});
    const int port = FreePort();
    const int other = FreePort();
    WriteOneRouteSettings(port);
    RelayChild relay(options.binary, dir.path());
    Client client = ConnectWithin(port);
    const int nLastBefore = PunchUntilReceived(db, client, 1, kDevice, kEmployee, std::chrono::seconds(20));
    result.bStarted = nLastBefore != 0;
    if (!result.bStarted) {
        result.strLog = relay.Log();
        return result;
    }

    Reader reader(client.fd());
    std::atomic<bool> stopWriting{false};
    int nLastId = nLastBefore;
    std::thread writer([&] { nLastId = CommitSteadily(db, nLastBefore + 1, options.nPunchesPerSecond, stopWriting); });
    const auto end = Clock::now() + options.duration;
    for (auto next = Clock::now(); next < end; next += options.reloadEvery) {
        std::this_thread::sleep_until(next);
        WriteVariant(result.nReloadsSent % 2 == 0, other);
        ::kill(relay.Pid(), SIGHUP);
        ++result.nReloadsSent;
    }
    stopWriting = true;
    writer.join();
    result.nCommitted = static_cast<std::size_t>(nLastId - nLastBefore);

    // Every line has the same length but for its id: waiting for the bytes of them all is enough.
    std::size_t nExpectedBytes = 0;
    for (int id = nLastBefore + 1; id <= nLastId; ++id) {
        nExpectedBytes += db.LineFor({id, kDevice, kEmployee}).size();
    }
    WaitUntil([&] { return reader.Size() >= nExpectedBytes || reader.Ended(); }, std::chrono::seconds(30));
    // Whatever would come beyond them (a duplicate) has had its chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader.Stop();
    result.nDisconnects = reader.Ended() ? 1 : 0;

    const std::string received = reader.Received();
    std::vector<int> seen(result.nCommitted + 1, 0);
    int nPrevious = nLastBefore;
    for (std::size_t begin = 0; begin < received.size();) {
        const std::size_t lineEnd = received.find(kLineEnd, begin);
        if (lineEnd == std::string::npos) {
            break;
        }
        const std::string line = received.substr(begin, lineEnd + sizeof kLineEnd - 1 - begin);
        begin = lineEnd + sizeof kLineEnd - 1;
        const int id = std::atoi(line.c_str() + 5);  // after "ID : "
        ++result.nReceived;
        result.bInOrder = result.bInOrder && id > nPrevious &&
                          line == db.LineFor({id, kDevice, kEmployee});
        nPrevious = id;
        if (id > nLastBefore && id <= nLastId) {
            ++seen[static_cast<std::size_t>(id - nLastBefore)];
        }
    }
    for (std::size_t i = 1; i < seen.size(); ++i) {
        result.nLost += seen[i] == 0 ? 1 : 0;
        result.nDuplicated += seen[i] > 1 ? 1 : 0;
    }
    WaitUntil([&] { return relay.CountLines("Reload applied") >= 1; }, std::chrono::seconds(5));
    result.nReloadsApplied = relay.CountLines("Reload applied");
    result.strLog = relay.Log();
    return result;
}

} // namespace testkit
