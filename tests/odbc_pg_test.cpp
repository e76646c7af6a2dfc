// The SQL Server scanner against PostgreSQL's ODBC driver and a real server, run inside the
// throwaway cluster that pg_virtualenv makes (it sets PGHOST, PGPORT, PGUSER, PGPASSWORD).

#include "scanners/OdbcConnection.h"
#include "tests/odbc_testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using odbctest::TestEvent;

constexpr int kTimeout = 30;
const std::string kRelayPassword = "Relay-Pw-5531";

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined. SetUp's check of PGPORT depends on this.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string ConnectionString(const std::string& database, const std::string& user, const std::string& password)
{
    return "Driver={PostgreSQL Unicode};Server=" + Env("PGHOST") + ";Port=" + Env("PGPORT") +
           ";Database=" + database + ";Uid=" + user + ";Pwd=" + password;
}

class Postgres : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Env("PGPORT").empty()) << "run inside pg_virtualenv";
        odbctest::RegisterDrivers();
        m_admin = Open("postgres");
        // The order matters: a PostgreSQL role that still holds privileges cannot be dropped, and
        // relay holds a grant on the view inside access. Dropping the database first takes that
        // grant with it. The session is on postgres because a session cannot drop the database it
        // is connected to.
        m_admin->Execute("drop database if exists access", kTimeout);
        m_admin->Execute("drop role if exists relay", kTimeout);
        m_admin->Execute("create database access", kTimeout);
        m_admin->Execute("create role relay login password '" + kRelayPassword + "'", kTimeout);
        // A PostgreSQL session cannot change its database, so the table and the view need a second
        // connection.
        m_admin = Open("access");
        Exec(odbctest::CreateEventsSql("timestamp(3)"));
        // The view reads Events with its owner's rights, so relay needs no grant on the table
        // itself.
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
    // kExampleLine shows 08:01:02.000, so the comparison below holds only if the half second goes
    // up to the next one.
    event.eventTime = "2020-03-14 08:01:01.5";  // taken at the nearest second
    event.eventId = 5;
    // Written before the relay runs, so it counts as old. The end of the test checks that it was
    // not read.
    Insert(event);
    odbctest::CRelay relay(ConnectionString("access", "relay", kRelayPassword), 1);
    relay.controller().Run();
    ASSERT_TRUE(relay.log().WaitForLine("connect to database successed")) << relay.LogText();
    testkit::Client client = relay.Connect();
    // The ids start at 10, above the old row 5 and below 1001, and go to a door that has no
    // client. The client's first bytes are therefore those of event 1001.
    relay.WaitUntilScanning([this](const TestEvent& e) { Insert(e); }, 10);

    event.eventId = 1001;
    Insert(event);
    EXPECT_EQ(client.ReadExactly(263), odbctest::kExampleLine);

    // The relay's session ends and it may not log in again until the outage is over.
    Exec("revoke connect on database access from public");
    // The revoke stops only new logins, so the open session has to be ended separately. In the
    // reverse order the relay could log in again between the two statements.
    Exec("select pg_terminate_backend(pid) from pg_stat_activity where usename = 'relay'");
    event.eventId = 1002;
    Insert(event);
    // Waiting for both errors fixes where each event falls: 1002 around the loss of the session,
    // 1003 while logins are refused, and 1004 after they are allowed again.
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
        // The first "1001" in the line is its EventID. The three lines follow one another without
        // a separator, 3 * 263 = 789 bytes.
        expected += line.replace(line.find("1001"), 4, id);
    }
    EXPECT_EQ(client.ReadExactly(expected.size(), 30s), expected) << relay.LogText();
    // Longer than two scan intervals of one second, so an event sent twice would show up here.
    EXPECT_EQ(client.ReadFor(2500ms), "");
    EXPECT_EQ(relay.log().Count("query result : ID = 5,"), 0u);
    EXPECT_EQ(relay.log().Count("query result : ID = 1002,"), 1u);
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
    // Far below the 60 seconds of the sleep, so the query must have been cut short and cannot have
    // ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    // The connection stays usable after the cancel.
    COdbcStatement one = m_admin->Execute("select 1 as one", kTimeout);
    // PostgreSQL names the column "one" and the test asks for "ONE", so the lookup must ignore
    // case.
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
    // The transaction stays open, so the lock lasts until the rollback at the end. An access
    // exclusive lock blocks even a plain select, and it is held before the relay starts.
    locker->Execute("begin; lock table Events in access exclusive mode", kTimeout);
    odbctest::CRelay relay(ConnectionString("access", "relay", kRelayPassword), 1);
    relay.controller().Run();
    ASSERT_TRUE(relay.log().WaitForLine("connect to database successed")) << relay.LogText();
    // Asks the server over m_admin, which does not touch Events and so is not blocked itself. True
    // once exactly one relay session waits for a lock.
    const auto waitingForTheLock = [this] {
        COdbcStatement waiting = m_admin->Execute("select count(*) as n from pg_stat_activity "
                                                  "where usename = 'relay' and wait_event_type = 'Lock'",
                                                  kTimeout);
        const std::size_t n = waiting.Want("n", COdbcStatement::Kind::Int);
        return waiting.Fetch() && waiting.Int(n) == 1;
    };
    ASSERT_TRUE(testkit::WaitUntil(waitingForTheLock, 20s)) << relay.LogText();

    // The lock is still held here, so Stop cannot return merely because the query got its rows.
    testkit::ExpectReturnsWithin([&] { relay.controller().Stop(); }, 60s, "Stop of a scanner waiting for a lock");
    EXPECT_TRUE(relay.log().WaitForLine("TCP server stop succeed"));
    EXPECT_EQ(relay.log().Count("Sacn Thread execute sql error:"), 0u) << relay.LogText();
    EXPECT_EQ(relay.controller().Stats().scan.Take().nErrors, 0u);
    locker->Execute("rollback", kTimeout);
}

} // namespace
