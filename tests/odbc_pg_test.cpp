// The SQL Server scanner against PostgreSQL's ODBC driver and a real server, run inside the
// throwaway cluster that pg_virtualenv makes (it sets PGHOST, PGPORT, PGUSER, PGPASSWORD).

#include "scanners/OdbcConnection.h"
#include "tests/odbc_testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using odbctest::TestEvent;

constexpr int kTimeout = 30;
// Goes unquoted into both the create role statement and the connection strings, so it must hold no
// single quote, semicolon or brace. The outage test also searches the log for this exact text.
const std::string kRelayPassword = "Relay-Pw-5531";

// An unset variable and an empty one both come back as "", since building a std::string from the
// null that getenv returns would be undefined. SetUp relies on this to detect a run without a
// server.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The values are joined as they are, without braces or escaping, so a semicolon inside one would
// end it early and start another keyword.
std::string ConnectionString(const std::string& database, const std::string& user, const std::string& password)
{
    return "Driver={PostgreSQL Unicode};Server=" + Env("PGHOST") + ";Port=" + Env("PGPORT") +
           ";Database=" + database + ";Uid=" + user + ";Pwd=" + password;
}

class Postgres : public ::testing::Test {
protected:
    // Runs before each test, which therefore starts with a new database and role whatever the
    // previous one left behind. The work begins in the "postgres" database because PostgreSQL
    // can't drop or create a database from a session connected to it.
    void SetUp() override
    {
        ASSERT_FALSE(Env("PGPORT").empty()) << "run inside pg_virtualenv";
        odbctest::RegisterDrivers();
        m_admin = Open("postgres");
        m_admin->Execute("drop database if exists access", kTimeout);
        // Has to follow the drop of the database: the role's select grant lives in there, and
        // PostgreSQL refuses to drop a role that still holds privileges. Roles belong to the whole
        // cluster, so dropping the database alone would leave this one.
        m_admin->Execute("drop role if exists relay", kTimeout);
        m_admin->Execute("create database access", kTimeout);
        m_admin->Execute("create role relay login password '" + kRelayPassword + "'", kTimeout);
        m_admin = Open("access");
        Exec(odbctest::CreateEventsSql("timestamp(3)"));
        // The relay logs in with read access to the view only; the tests write events through the
        // admin session.
        Exec("grant select on VEvent to relay");
    }

    std::unique_ptr<COdbcConnection> Open(const std::string& database)
    {
        auto connection = COdbcConnection::Create();
        connection->Open(ConnectionString(database, Env("PGUSER"), Env("PGPASSWORD")), kTimeout);
        return connection;
    }

    void Exec(const std::string& sql) { m_admin->Execute(sql, kTimeout); }
    void Insert(const TestEvent& event) { Exec(odbctest::InsertSql(event)); }

    std::unique_ptr<COdbcConnection> m_admin;
};

TEST_F(Postgres, EventsWrittenDuringAnOutageArriveOnceItEnds)
{
    TestEvent event;
    // All the events in this test share this time and differ only in their ID, which is why the
    // expected lines can be made from one example.
    event.eventTime = "2020-03-14 08:01:01.5";  // taken at the nearest second
    event.eventId = 5;
    // Stored before the relay starts. The count for ID 5 near the end checks that such an older
    // row is never reported as a query result.
    Insert(event);
    odbctest::CRelay relay(ConnectionString("access", "relay", kRelayPassword), 1);
    relay.controller().Run();
    ASSERT_TRUE(relay.log().WaitForLine("connect to database successed")) << relay.LogText();
    testkit::Client client = relay.Connect();
    relay.WaitUntilScanning([this](const TestEvent& e) { Insert(e); }, 10);

    event.eventId = 1001;
    Insert(event);
    EXPECT_EQ(client.ReadExactly(263), odbctest::kExampleLine);

    // The relay's session ends and it may not log in again until the outage is over.
    Exec("revoke connect on database access from public");
    // The revoke comes first, because a relay cut off while it could still log in might reconnect
    // at once and there would be no outage. The revoke alone isn't enough either, as it leaves
    // sessions that are already open untouched.
    Exec("select pg_terminate_backend(pid) from pg_stat_activity where usename = 'relay'");
    event.eventId = 1002;
    Insert(event);
    // The two waits pin down the phase: first the running query fails, then a new login is
    // refused. Event 1003 is thus written while the relay is known to be locked out, 1002 just
    // after the cut and 1004 once logins are allowed again.
    ASSERT_TRUE(relay.log().WaitForLine("Sacn Thread execute sql error:", 20s, true)) << relay.LogText();
    ASSERT_TRUE(relay.log().WaitForLine("Failed to connect database:", 20s, true)) << relay.LogText();
    event.eventId = 1003;
    Insert(event);
    Exec("grant connect on database access to public");
    event.eventId = 1004;
    Insert(event);

    std::string expected;
    for (const char* id : {"1002", "1003", "1004"}) {
        std::string line = odbctest::kExampleLine;
        // Swaps four characters for four, so the length stays the same: with the 263-byte example
        // line, the three lines for 1002, 1003 and 1004 make 789 bytes to read, in that order.
        expected += line.replace(line.find("1001"), 4, id);
    }
    EXPECT_EQ(client.ReadExactly(expected.size(), 30s), expected) << relay.LogText();
    // A further 2.5 seconds of silence shows that the reconnected scanner doesn't send the same
    // events a second time.
    EXPECT_EQ(client.ReadFor(2500ms), "");
    EXPECT_EQ(relay.log().Count("query result : ID = 5,"), 0u);
    EXPECT_EQ(relay.log().Count("query result : ID = 1002,"), 1u);
    // Covers the lines logged for the failed logins too, where a connection string could easily
    // slip into an error text.
    for (const auto& line : relay.log().Lines()) {
        EXPECT_EQ(line.find(kRelayPassword), std::string::npos) << line;
    }
    relay.controller().Stop();
    EXPECT_TRUE(relay.log().WaitForLine("TCP server stop succeed"));
}

TEST_F(Postgres, QueryTimeoutCancelsASlowQuery)
{
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(m_admin->Execute("select pg_sleep(60)", 1), COdbcError);
    // The bound lies well below the 60 seconds of the sleep, so passing it means the query was cut
    // short and did not run to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    // The connection stays usable after the cancel.
    COdbcStatement one = m_admin->Execute("select 1 as one", kTimeout);
    // The query names the column in lower case and this asks for it in upper case, so the lookup
    // has to ignore case.
    const std::size_t slot = one.Want("ONE", COdbcStatement::Kind::Int);
    ASSERT_TRUE(one.Fetch());
    EXPECT_EQ(one.Int(slot), 1);
}

// A table that another session holds locked: the scanner's query waits on the server until Stop
// cancels it, and nothing is logged or counted as a database error (the query timeout, which would
// have ended it too, is logged as one).
TEST_F(Postgres, StopCancelsAQueryWaitingForALockedTable)
{
    std::unique_ptr<COdbcConnection> locker = Open("access");
    // An access exclusive lock conflicts even with a plain select, and it lasts until this
    // session's transaction ends. It is taken before the relay starts, so the scanner can't get a
    // query through first.
    locker->Execute("begin; lock table Events in access exclusive mode", kTimeout);
    odbctest::CRelay relay(ConnectionString("access", "relay", kRelayPassword), 1);
    relay.controller().Run();
    ASSERT_TRUE(relay.log().WaitForLine("connect to database successed")) << relay.LogText();
    // Asks the server itself whether a relay session is blocked on a lock. Stopping before that
    // point could pass without any query having to be cancelled. The admin session can ask because
    // it doesn't touch the locked table here.
    const auto waitingForTheLock = [this] {
        COdbcStatement waiting = m_admin->Execute("select count(*) as n from pg_stat_activity "
                                                  "where usename = 'relay' and wait_event_type = 'Lock'",
                                                  kTimeout);
        const std::size_t n = waiting.Want("n", COdbcStatement::Kind::Int);
        return waiting.Fetch() && waiting.Int(n) == 1;
    };
    ASSERT_TRUE(testkit::WaitUntil(waitingForTheLock, 20s)) << relay.LogText();

    testkit::ExpectReturnsWithin([&] { relay.controller().Stop(); }, 60s, "Stop of a scanner waiting for a lock");
    EXPECT_TRUE(relay.log().WaitForLine("TCP server stop succeed"));
    EXPECT_EQ(relay.log().Count("Sacn Thread execute sql error:"), 0u) << relay.LogText();
    EXPECT_EQ(relay.controller().Stats().scan.Take().nErrors, 0u);
    // Comes after Stop and the checks, so the lock is held throughout and the scanner's query
    // can't have finished by getting its table.
    locker->Execute("rollback", kTimeout);
}

// Forwards the connections made to a loopback port of its own to the database server, until it
// is told to go silent: it then drops what it forwards and accepts every later connection without
// ever answering it, as a server that hangs inside its logins does.
class CSilencingProxy {
public:
    explicit CSilencingProxy(int targetPort) : m_targetPort(targetPort)
    {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system pick a free port; getsockname then writes the chosen one back
        // into address.
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listenFd, 8);
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (::pipe2(m_wake, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        // Started last, since Serve uses the listening socket and the pipe from its first pass.
        m_thread = std::thread([this] { Serve(); });
    }

    ~CSilencingProxy()
    {
        // Set before the wake-up: otherwise the thread could drain the byte, find the flag still
        // false and sleep for up to another second. The descriptors are closed only after the
        // join, because until then the thread may be using them.
        m_bEnding = true;
        Wake();
        m_thread.join();
        for (const int fd : m_silent) {
            ::close(fd);
        }
        for (const auto& [client, server] : m_pairs) {
            ::close(client);
            ::close(server);
        }
        ::close(m_listenFd);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    int port() const { return m_port; }

    // Returns without waiting for the proxy thread, which drops the existing connections at the
    // start of its next pass.
    void Silence()
    {
        m_bSilent = true;
        Wake();
    }

    // Whether a connection came in while silent, within the timeout.
    bool WaitForSilentConnection(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before any waiting and the count never goes down, so a
        // connection that arrived before this call counts as well.
        return m_changed.wait_for(lock, timeout, [this] { return m_nSilent > 0; });
    }

private:
    // Makes the poll in Serve return at once, so that a changed flag is noticed without waiting
    // for its timeout.
    void Wake() { [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1); }

    static sockaddr_in Loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

    // The proxy thread's loop. Each pass looks at the flags, waits for activity, accepts at most
    // one connection and moves at most one buffer in each direction of each pair.
    void Serve()
    {
        while (!m_bEnding) {
            // Repeating this on later passes does no harm, as the list is then empty. It also
            // catches a pair that Accept was still setting up when the flag changed.
            if (m_bSilent) {
                for (const auto& [client, server] : m_pairs) {
                    ::close(client);
                    ::close(server);
                }
                m_pairs.clear();
            }
            // The order fixes the indexes used below: 0 is the listener, 1 the pipe, and pair i
            // has its client at 2 + 2i and its server at 3 + 2i, so pair 1 sits at 4 and 5.
            std::vector<pollfd> fds{{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            for (const auto& [client, server] : m_pairs) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 1000) <= 0) {
                continue;
            }
            if (fds[1].revents != 0) {
                // Bytes left in the pipe would make every later poll return immediately. Should
                // more than 16 be waiting, the next pass takes the rest.
                char drain[16];
                [[maybe_unused]] const ssize_t n = ::read(m_wake[0], drain, sizeof drain);
            }
            // Only the pairs polled above are pumped; one that Accept adds waits for the next pass.
            const std::size_t nPolled = m_pairs.size();
            if (fds[0].revents & POLLIN) {
                Accept();
            }
            // Starts with what Accept has just appended. With two pairs polled and one added, kept
            // begins with the pair at index 2, which has no entry in fds and must not be looked up
            // there.
            std::vector<std::pair<int, int>> kept(m_pairs.begin() + static_cast<std::ptrdiff_t>(nPolled), m_pairs.end());
            for (std::size_t i = 0; i < nPolled; ++i) {
                const auto [client, server] = m_pairs[i];
                // Once either direction ends, the whole pair is closed; if the first Pump returns
                // false, the second isn't tried.
                const bool bOpen = Pump(fds[2 + 2 * i], client, server) && Pump(fds[3 + 2 * i], server, client);
                if (bOpen) {
                    kept.emplace_back(client, server);
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
            m_pairs = std::move(kept);
        }
    }

    void Accept()
    {
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        if (m_bSilent) {
            // The socket stays open, unread and unanswered, until the destructor: closing it would
            // give the client an error at once where the test needs a login that hangs.
            m_silent.push_back(client);
            const std::lock_guard lock(m_mutex);
            ++m_nSilent;
            m_changed.notify_all();
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = Loopback(m_targetPort);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        m_pairs.emplace_back(client, server);
    }

    // Copies what `from` has to `to`; false once either side is done.
    static bool Pump(const pollfd& ready, int from, int to)
    {
        // Any event counts, not just POLLIN: a hang-up or an error also leads to the read below,
        // which then reports the end.
        if (ready.revents == 0) {
            return true;
        }
        char buffer[65536];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        // A write may take only part of the data: of 1000 bytes read, a first write of 600 leaves
        // done at 600 and the next one sends the remaining 400.
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (written <= 0) {
                return false;
            }
            done += written;
        }
        return true;
    }

    int m_targetPort;
    int m_listenFd = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    // Both flags are set by the test's thread and read by the proxy thread without the mutex,
    // hence atomic.
    std::atomic<bool> m_bSilent{false};
    std::atomic<bool> m_bEnding{false};
    std::vector<std::pair<int, int>> m_pairs;  // proxy thread only
    std::vector<int> m_silent;                 // proxy thread only
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_nSilent = 0;  // with m_mutex
    std::thread m_thread;
};

// The database server goes away and the next login hangs (a server that accepts and never
// answers): Stop ends the scanner at once, not after the login timeout.
TEST_F(Postgres, StopEndsAReconnectWaitingInsideALogin)
{
    // Declared before the relay and so destroyed after it, which keeps the hanging login's socket
    // open for as long as the relay exists.
    CSilencingProxy proxy(std::stoi(Env("PGPORT")));
    const std::string viaProxy = "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(proxy.port()) +
                                 ";Database=access;Uid=relay;Pwd=" + kRelayPassword + ";SSLMode=disable";
    odbctest::CRelay relay(viaProxy, 1);
    relay.controller().Run();
    ASSERT_TRUE(relay.log().WaitForLine("connect to database successed")) << relay.LogText();

    proxy.Silence();
    ASSERT_TRUE(relay.log().WaitForLine("Sacn Thread execute sql error:", 20s, true)) << relay.LogText();
    // Makes sure the new login has reached the silent proxy before Stop is called, so that Stop
    // really has a pending login to end.
    ASSERT_TRUE(proxy.WaitForSilentConnection(20s)) << relay.LogText();
    testkit::ExpectReturnsWithin([&] { relay.controller().Stop(); }, 5s, "Stop of a scanner inside a login");
    // A refused login is logged with this text, as the outage test shows. None here means that the
    // login was still pending when Stop came and that ending it isn't reported as a failure.
    EXPECT_EQ(relay.log().Count("Failed to connect database:"), 0u) << relay.LogText();
}

} // namespace
