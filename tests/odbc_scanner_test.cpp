// The SQL Server scanner against real ODBC drivers: the SQLite ODBC driver on a VEvent file,
// and FreeTDS against a closed port and against a listener that records its login.

#include "scanners/ConnectionString.h"
#include "scanners/DBScanner.h"
#include "scanners/OdbcConnection.h"
#include "settings/Profile.h"
#include "tests/RelayChild.h"
#include "tests/odbc_testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stop_token>
#include <vector>

namespace {

using namespace std::chrono_literals;
using odbctest::CEventFile;
using odbctest::CRelay;
using odbctest::TestEvent;

// The example line with another EventID.
std::string ExampleLine(int eventId)
{
    // The first "1001" is the EventID's value. An id of four digits keeps the line at 263 bytes.
    std::string line = odbctest::kExampleLine;
    line.replace(line.find("1001"), 4, std::to_string(eventId));
    return line;
}

// The defaults are the controller and door that CRelay routes. The comma after the id keeps 1 from
// matching 1001.
std::string QueryResult(int eventId, int controlId = 2, int doorId = 1)
{
    return "query result : ID = " + std::to_string(eventId) + ", ControlID = " + std::to_string(controlId) +
           ", DoorID = " + std::to_string(doorId);
}

TestEvent Event(int eventId)
{
    TestEvent event;
    event.eventId = eventId;
    return event;
}

class SqliteOdbc : public ::testing::Test {
protected:
    // The relay over a fresh VEvent file, scanning every second, with a client on its port;
    // options go after the driver's connection string.
    void RunRelay(const std::function<void(CEventFile&)>& before = {}, const std::string& options = "")
    {
        // The file and the rows from before must exist when Run starts, so that the scanner's
        // first probe finds them and treats them as old.
        m_file = std::make_unique<CEventFile>(m_dir.path() / "events.db");
        if (before) {
            before(*m_file);
        }
        m_relay = std::make_unique<CRelay>(m_file->ConnectionString() + options, 1);
        m_relay->controller().Run();
        // A fatal assertion leaves only this helper, not the test that called it, so callers that
        // go on to use the relay or the client wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(m_relay->log().WaitForLine("connect to database successed")) << m_relay->LogText();
        m_client = std::make_unique<testkit::Client>(m_relay->Connect());
    }

    // RunRelay, returning once the scanner's probe is behind it.
    void StartRelay(const std::function<void(CEventFile&)>& before = {}, const std::string& options = "")
    {
        ASSERT_NO_FATAL_FAILURE(RunRelay(before, options));
        // The ids start at 10, above the rows 1 and 2 that a test may write beforehand and below
        // the 1001 where the tests' own events begin.
        m_relay->WaitUntilScanning([this](const TestEvent& e) { m_file->Insert(e); }, 10);
    }

    void ExpectNothingMore()
    {
        // The relay scans every second, so this covers more than two further scans, enough for a
        // repeated or late row to appear.
        EXPECT_EQ(m_client->ReadFor(2500ms), "") << m_relay->LogText();
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the client,
    // the SQLite handle and the relay that work in it.
    testkit::ScopedWorkDir m_dir;
    std::unique_ptr<CRelay> m_relay;
    std::unique_ptr<CEventFile> m_file;
    std::unique_ptr<testkit::Client> m_client;
};

TEST_F(SqliteOdbc, ExampleEventReachesTheRoutedClientAsItsLine)
{
    // Rows present at start, routed to the same client, must never arrive.
    StartRelay([](CEventFile& file) {
        file.Insert(Event(1));
        file.Insert(Event(2));
    });
    m_file->Insert(TestEvent{});
    // Pins the length that other tests pass to ReadExactly as a plain 263.
    ASSERT_EQ(odbctest::kExampleLine.size(), 263u);
    EXPECT_EQ(m_client->ReadExactly(263), odbctest::kExampleLine);
    EXPECT_TRUE(m_relay->log().WaitForLine(QueryResult(1001))) << m_relay->LogText();
    ExpectNothingMore();
    // The rows of WaitUntilScanning show that a row is logged even when no client is routed for
    // it. A missing log line is therefore stronger proof than silence at the client: the old rows
    // were not read at all.
    EXPECT_EQ(m_relay->log().Count(QueryResult(1)), 0u);
    EXPECT_EQ(m_relay->log().Count(QueryResult(2)), 0u);
}

// Resume through the ODBC path ([database] resume=1): each Run goes on after the position of the
// last, a backlog above resume_limit is cut to its last rows, and the state file holds the position.
TEST_F(SqliteOdbc, ResumeGoesOnAfterTheStoredPositionAndCutsABacklogAboveTheLimit)
{
    m_file = std::make_unique<CEventFile>(m_dir.path() / "events.db");
    m_relay = std::make_unique<CRelay>(m_file->ConnectionString(), 1);
    ASSERT_TRUE(profile::WriteString("database", "resume", "1"));
    ASSERT_TRUE(profile::WriteString("database", "resume_limit", "3"));
    const auto stored = [] {
        std::ifstream in("Relayvane.state");
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::size_t at = text.find("position=");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 9));
    };
    m_relay->controller().Run();
    ASSERT_TRUE(m_relay->log().WaitForLine("connect to database successed")) << m_relay->LogText();
    m_relay->WaitUntilScanning([this](const TestEvent& e) { m_file->Insert(e); }, 10);
    m_file->Insert(Event(1001));
    ASSERT_TRUE(m_relay->log().WaitForLine(QueryResult(1001))) << m_relay->LogText();
    m_relay->controller().Stop();
    EXPECT_EQ(stored(), 1001);

    for (int id = 1002; id <= 1009; ++id) {
        m_file->Insert(Event(id));
    }
    m_relay->controller().Run();
    EXPECT_TRUE(m_relay->log().WaitForLine(
        "Resume: 5 rows after row 1001 skipped, the last 3 are sent (resume_limit): resuming after row 1006"))
        << m_relay->LogText();
    ASSERT_TRUE(m_relay->log().WaitForLine(QueryResult(1009))) << m_relay->LogText();
    m_relay->controller().Stop();
    EXPECT_EQ(stored(), 1009);

    ASSERT_TRUE(profile::WriteString("database", "resume_limit", "10000"));
    m_file->Insert(Event(1010));
    m_file->Insert(Event(1011));
    m_relay->controller().Run();
    EXPECT_TRUE(m_relay->log().WaitForLine("Resuming after row 1009")) << m_relay->LogText();
    ASSERT_TRUE(m_relay->log().WaitForLine(QueryResult(1011))) << m_relay->LogText();
    m_relay->controller().Stop();
    EXPECT_EQ(stored(), 1011);
    for (int id = 1001; id <= 1011; ++id) {
        EXPECT_EQ(m_relay->log().Count(QueryResult(id)), id >= 1002 && id <= 1006 ? 0u : 1u) << id;
    }
}

TEST_F(SqliteOdbc, BatchesWrittenOutOfIdOrderArriveOnceInIdOrder)
{
    StartRelay();
    // The transaction makes the three rows visible together. Written singly, 1003 could be read
    // before 1001 and 1002 exist, and those would then lie below the last id read. The second
    // batch lies wholly above the first, so it makes no difference whether one scan or two pick
    // them up.
    m_file->Exec("begin; " + odbctest::InsertSql(Event(1003)) + "; " + odbctest::InsertSql(Event(1001)) + "; " +
                 odbctest::InsertSql(Event(1002)) + "; commit;");
    m_file->Exec("begin; " + odbctest::InsertSql(Event(1006)) + "; " + odbctest::InsertSql(Event(1004)) + "; " +
                 odbctest::InsertSql(Event(1005)) + "; commit;");
    std::string expected;
    for (int id = 1001; id <= 1006; ++id) {
        expected += ExampleLine(id);
    }
    EXPECT_EQ(m_client->ReadExactly(expected.size()), expected);
    ExpectNothingMore();
    for (int id = 1001; id <= 1006; ++id) {
        // Exactly one log line for each id shows that no row was read a second time.
        EXPECT_EQ(m_relay->log().Count(QueryResult(id)), 1u) << id;
    }
}

TEST_F(SqliteOdbc, NullValuesReadAsNullTextAndZero)
{
    StartRelay();
    TestEvent blank;
    blank.eventId = 1001;
    // A null time is expected as 1899-12-30 00:00:00.000, day zero of an OLE date, and not as the
    // text NULL.
    blank.eventTime.reset();
    blank.name.reset();
    // Empty is not null: the expected line has nothing between the two spaces after "DoorName :",
    // where a null would read NULL.
    blank.doorName = "";
    blank.employeeCode.reset();
    blank.employeeName = "Zoë 李";
    blank.cardNo.reset();
    blank.event.reset();
    m_file->Insert(blank);
    m_file->Exec("update Events set Sex = NULL, Level = NULL where EventID = 1001");
    const std::string expected =
        "EventID : 1001 EventTime : 1899-12-30 00:00:00.000 ControlID : 2 Name : NULL DoorID : 1 DoorName :  "
        "EmployeeID : 15 EmployeeCode : NULL EmployeeName : Zoë 李 EnglishName : NULL Sex : 0 DeptID : 3 "
        "JobID : 4 CardNo : NULL EventType : 0 Event : NULL Level : 0";
    // size() counts bytes, not characters, which matters here because the employee's name holds
    // characters of two and three bytes in UTF-8.
    EXPECT_EQ(m_client->ReadExactly(expected.size()), expected);
}

TEST_F(SqliteOdbc, LongTextsArriveWholeUpTo1023Characters)
{
    StartRelay();
    TestEvent event;
    // Replaces the default "Card OK" with an empty string for the loop to fill. 700 rounds of two
    // characters make 1400, more than the line can hold.
    event.event.emplace();
    for (int i = 0; i < 700; ++i) {
        *event.event += "李😀";  // read in chunks, with surrogate pairs across their edges
    }
    m_file->Insert(event);
    const std::string& example = odbctest::kExampleLine;
    // Keeps the example up to and including " Event : ", which is 9 characters long. The leading
    // space and the colon keep the search from stopping at EventTime or EventType.
    std::string expected = example.substr(0, example.find(" Event : ") + 9);
    const std::size_t labels = expected.size();  // ASCII: one byte a character
    // The limit covers the whole line, labels included, and counts characters, not bytes. The
    // labels take 246, which leaves 777 for the text: 389 of three bytes and 388 of four, so 2965
    // bytes in all. The Level field falls beyond the cut.
    for (std::size_t chars = labels; chars < 1023; ++chars) {
        expected += (chars - labels) % 2 == 0 ? "李" : "😀";
    }
    EXPECT_EQ(m_client->ReadExactly(expected.size()), expected);
    ExpectNothingMore();
}

TEST_F(SqliteOdbc, AViewDroppedAndRestoredLosesNoEvent)
{
    StartRelay();
    m_file->Insert(Event(1001));
    ASSERT_EQ(m_client->ReadExactly(263), ExampleLine(1001));

    m_file->Exec("drop view VEvent");
    // Waiting for the error proves that a scan has failed before 1002 and 1003 are written. The
    // rows go into the table Events, which the dropped view does not affect.
    ASSERT_TRUE(m_relay->log().WaitForLine("Sacn Thread execute sql error:", 10s, true)) << m_relay->LogText();
    m_file->Insert(Event(1002));
    m_file->Insert(Event(1003));
    m_file->Exec("create view VEvent as select * from Events");
    m_file->Insert(Event(1004));

    const std::string expected = ExampleLine(1002) + ExampleLine(1003) + ExampleLine(1004);
    EXPECT_EQ(m_client->ReadExactly(expected.size(), 20s), expected) << m_relay->LogText();
    ExpectNothingMore();
    // A failing scan query must not bring the server down, unlike a failed connection at the
    // start.
    EXPECT_TRUE(m_relay->controller().IsRunning());
}

TEST_F(SqliteOdbc, StopDuringTheWaitReturnsPromptly)
{
    CEventFile file(m_dir.path() / "events.db");
    // Builds its own relay because RunRelay fixes the interval at one second. With 3600, a Stop
    // that sat out the wait would take up to an hour, far over the 5 seconds allowed below.
    CRelay relay(file.ConnectionString(), 3600);
    relay.controller().Run();
    ASSERT_TRUE(relay.log().WaitForLine("connect to database successed")) << relay.LogText();
    const auto before = std::chrono::steady_clock::now();
    relay.controller().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_TRUE(relay.log().WaitForLine("TCP server stop succeed"));
}

// Where the database stops answering: in the max-id query's execution (the view became one
// without end), or in the row query's fetch after two events (the third one's Event text never
// comes; the driver steps the query row by row only when asked to).
struct StuckView {
    // Becomes the end of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::string change;  // the statements that make it so
    std::vector<int> delivered;  // the events written with the one that never comes, sent before it
    std::string options;         // of the driver's connection string
};

// GoogleTest finds this overload through the argument's type and prints the name instead of the
// struct's raw bytes.
void PrintTo(const StuckView& stuck, std::ostream* out) { *out << stuck.name; }

class SqliteOdbcStuck : public SqliteOdbc, public ::testing::WithParamInterface<StuckView> {};

TEST_P(SqliteOdbcStuck, StopEndsAQueryThatNeverReturnsAndLogsNoError)
{
    const StuckView& stuck = GetParam();
    // One transaction swaps the view, so no scan can find it missing. Such a scan would log an SQL
    // error, and the test expects none.
    const std::string endless = "begin; " + stuck.change + "; commit;";
    std::string expected;
    if (stuck.delivered.empty()) {
        // The first cycle's probe reads the view without end: a cycle in progress is that one.
        ASSERT_NO_FATAL_FAILURE(RunRelay([&](CEventFile& file) { file.Exec(endless); }, stuck.options));
        // The relay answers no client in this case, so the scan statistics are the only sign that
        // the query has begun.
        ASSERT_TRUE(testkit::WaitUntil([&] { return m_relay->controller().Stats().scan.Take().cycleStart.has_value(); },
                                       30s))
            << m_relay->LogText();
    } else {
        // The probe has to pass with the ordinary view first. The view set next is harmless until
        // row 1003 exists, because only that row runs the endless sequence.
        ASSERT_NO_FATAL_FAILURE(StartRelay({}, stuck.options));
        m_file->Exec(endless);
        std::string batch = "begin; ";
        for (const int id : stuck.delivered) {
            batch += odbctest::InsertSql(Event(id)) + "; ";
            expected += ExampleLine(id);
        }
        // The transaction puts all three rows into the same row query. The last id, 1002 + 1 =
        // 1003, must be the one that the view's case expression names.
        m_file->Exec(batch + odbctest::InsertSql(Event(stuck.delivered.back() + 1)) + "; commit;");
        // The event that never comes is the query's next row.
        ASSERT_EQ(m_client->ReadExactly(expected.size(), 30s), expected) << m_relay->LogText();
    }

    testkit::ExpectReturnsWithin([&] { m_relay->controller().Stop(); }, 60s, "Stop of a scanner inside its query");
    EXPECT_TRUE(m_relay->log().WaitForLine("TCP server stop succeed")) << m_relay->LogText();
    EXPECT_EQ(m_relay->log().Count("Sacn Thread execute sql error:"), 0u) << m_relay->LogText();
    // Taken after Stop, so it also shows whether the cancelled query was counted as an error.
    const CScanStats::Snapshot stopped = m_relay->controller().Stats().scan.Take();
    EXPECT_EQ(stopped.nErrors, 0u);
    EXPECT_EQ(stopped.lastError, "");
    // The last id is that of the last row delivered, 1002, and not 1003, whose fetch was cut off.
    // When the max-id query itself hangs, there is no id at all.
    EXPECT_EQ(stopped.lastRowId,
              stuck.delivered.empty() ? std::nullopt : std::optional<std::int64_t>(stuck.delivered.back()));
    // Reading until the connection closes also catches a partly sent line for the row that was cut
    // off.
    EXPECT_EQ(m_client->ReadUntilClosed(), "") << "lines beyond the expected ones";
}

// Having no delivered ids selects the branch that installs the endless view before the relay
// starts. The second case installs it while the relay is already scanning.
INSTANTIATE_TEST_SUITE_P(
    Queries, SqliteOdbcStuck,
    ::testing::Values(
        StuckView{"InTheMaxIdQuery",
                  "drop view VEvent; create view VEvent as " + testkit::kEndlessSequence + "select x as EventID from n",
                  {}, ""},
        // Read in EventID order through an index, the rows are made one by one, not sorted beforehand.
        StuckView{"InTheRowFetchAfterTwoRows",
                  "create index EventsByID on Events (EventID); drop view VEvent; create view VEvent as "
                  "select EventID, EventTime, ControlID, Name, DoorID, DoorName, EmployeeID, EmployeeCode, "
                  "EmployeeName, EnglishName, Sex, DeptID, JobID, CardNo, EventType, case when EventID = 1003 "
                  "then (" + testkit::kEndlessSequence + "select x from n where x < 0) else Event end as Event, "
                  "Level from Events",
                  {1001, 1002}, ";StepAPI=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Run with a database that cannot be reached: the reason is logged, the server stops, the
// relay is stopped, and no line shows the password.
struct FailedStart {
    const char* name;
    std::string dbname;
    std::string firstLine;  // the reason's line, which then holds the driver's text
    std::string driverText;
};

void PrintTo(const FailedStart& start, std::ostream* out) { *out << start.name; }

class FailedStarts : public ::testing::TestWithParam<FailedStart> {};

TEST_P(FailedStarts, LogTheReasonAndFallBackToStopped)
{
    CRelay relay(GetParam().dbname, 1);
    relay.controller().Run();
    // Checked without waiting: Run must already have failed and stopped the relay by the time it
    // returns. The log lines are read once on the same ground.
    EXPECT_FALSE(relay.controller().IsRunning());
    const auto lines = relay.log().Lines();
    const auto failed = std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(GetParam().firstLine); });
    // Must be fatal, because the iterator is dereferenced next.
    ASSERT_NE(failed, lines.end()) << relay.LogText();
    EXPECT_NE(failed->find(GetParam().driverText), std::string::npos) << *failed;
    // If the line is missing, this is end(), which would still pass the order check below. The
    // search that starts from it then finds nothing, so the last check fails as it should.
    const auto stopping = std::ranges::find(lines, "Stoping TCP server");
    EXPECT_GT(stopping, failed) << relay.LogText();
    EXPECT_NE(std::ranges::find(stopping, lines.end(), "TCP server stop succeed"), lines.end()) << relay.LogText();
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("Secret-Pw-42"), std::string::npos) << line;
    }
}

// Nothing listens on the port, so the connection is refused at once and no login timeout has to
// run out.
std::string ClosedPort() { return std::to_string(testkit::FreePort()); }

// The last case gives the port after a comma in Data Source. FreeTDS's own text in the error shows
// that the ADO string was translated and reached that driver.
INSTANTIATE_TEST_SUITE_P(
    Odbc, FailedStarts,
    ::testing::Values(
        FailedStart{"EmptyDbname", "", "Configuration of database cannot be empty", ""},
        FailedStart{"UnknownDriver", "Driver=NoSuchDriver;PWD=Secret-Pw-42", "Failed to connect database:",
                    "Can't open lib 'NoSuchDriver'"},
        FailedStart{"FreeTdsClosedPort",
                    "Driver=FreeTDS;Server=127.0.0.1;Port=" + ClosedPort() + ";UID=sa;PWD=Secret-Pw-42",
                    "Failed to connect database:", "[FreeTDS][SQL Server]Unable to connect"},
        FailedStart{"AdoStringClosedPort",
                    "Provider=SQLOLEDB.1;Password=Secret-Pw-42;Persist Security Info=True;User ID=sa;"
                    "Initial Catalog=AccessDB;Data Source=127.0.0.1," + ClosedPort(),
                    "Failed to connect database:", "[FreeTDS][SQL Server]Unable to connect"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FreeTds, AnAdoStringLogsInToTheNamedHostPortAndDatabase)
{
    // Declared before the relay, so it is listening when Run connects and is destroyed after the
    // relay.
    odbctest::CFakeTdsServer server;
    CRelay relay("Provider=SQLOLEDB.1;Password=Secret-Pw-42;Persist Security Info=True;User ID=sa;"
                 "Initial Catalog=AccessDB;Data Source=127.0.0.1," + std::to_string(server.port()),
                 1);
    relay.controller().Run();
    const std::string login = server.WaitForLogin(30s);
    // A TDS login packet begins with the type byte 0x10. WaitForLogin returns an empty string when
    // none came, which fails here too.
    EXPECT_TRUE(login.starts_with('\x10')) << "no login packet came";
    // Names are in UTF-16LE in the packet, so a search for the plain ASCII text would find
    // nothing.
    EXPECT_NE(login.find(odbctest::Utf16Le("AccessDB")), std::string::npos);
    EXPECT_NE(login.find(odbctest::Utf16Le("sa")), std::string::npos);
    // The fake server closes the connection without answering the login, so the start has to fail
    // even though the string was right.
    EXPECT_TRUE(relay.log().WaitForLine("Failed to connect database:", 30s, true)) << relay.LogText();
    EXPECT_FALSE(relay.controller().IsRunning());
    for (const auto& line : relay.log().Lines()) {
        EXPECT_EQ(line.find("Secret-Pw-42"), std::string::npos) << line;
    }
}

// A port whose connections are accepted but never answered.
class SilentPort {
public:
    SilentPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 8);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentPort() { Close(); }
    int port() const { return m_port; }

    // Accepts the next connection and keeps it open, unanswered; false when none came in time.
    bool Accept(std::chrono::milliseconds timeout)
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        m_accepted.push_back(fd);
        return true;
    }

    // Closes the listener and every connection: a login waiting on one of them fails at once.
    void Close()
    {
        for (const int fd : m_accepted) {
            ::close(fd);
        }
        m_accepted.clear();
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
    int m_port = 0;
    std::vector<int> m_accepted;
};

std::string FreeTdsAt(const SilentPort& silent)
{
    return "Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(silent.port()) + ";UID=sa;PWD=x";
}

// Well below the 15 s login timeout, and still generous for a loaded machine.
constexpr auto kPromptly = 5s;

// Stop while the scanner's Start waits inside a login that the server never answers (here
// through the Run's abandon token, as the headless relay's signals use it): the Run ends long
// before the login timeout; the login left behind ends once the server goes, and with it the
// thread that held the connection, which it frees.
TEST(FreeTds, ARunWaitingInsideALoginIsAbandonedAtOnceWithoutLeavingItsLoginBehindForGood)
{
    SilentPort silent;
    CRelay relay(FreeTdsAt(silent), 1);
    std::stop_source abandon;
    auto run = std::async(std::launch::async, [&] { relay.controller().Run(abandon.get_token()); });
    ASSERT_TRUE(silent.Accept(30s)) << relay.LogText();
    abandon.request_stop();
    ASSERT_EQ(run.wait_for(kPromptly), std::future_status::ready) << "Run still waits inside the login";
    run.get();
    EXPECT_FALSE(relay.controller().IsRunning());
    EXPECT_EQ(relay.log().Count("Failed to connect database:"), 0u) << relay.LogText();
    EXPECT_TRUE(relay.log().WaitForLine("TCP server stop succeed")) << relay.LogText();

    // Counted by the login's thread once it has freed the connection (the count of the process's
    // threads would not do: a sanitizer's runtime starts threads of its own at any time).
    silent.Close();
    EXPECT_TRUE(testkit::WaitUntil([] { return !CDBScanner::LoginsLeftBehind(); }, 30s));
}

// The headless relay told to stop or to reload while its Run waits inside a login that the
// server never answers acts at once, not after the login timeout.
TEST(FreeTds, TerminateOrHangUpEndsAWaitInsideALogin)
{
    odbctest::RegisterDrivers();
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        SilentPort silent;
        testkit::ScopedWorkDir dir;
        dir.WriteFile("Relayvane.ini", "[database]\ndbtype=0\ndbname=" + FreeTdsAt(silent) +
                                           "\n[network]\ncount=1\nCONTROLID0=2\nDOORID0=1\nLISTEN_PORT0=" +
                                           std::to_string(testkit::FreePort()) + "\n");
        testkit::RelayChild relay(RELAYVANE_BINARY, dir.path());
        ASSERT_TRUE(silent.Accept(30s)) << relay.Log();
        if (signal == SIGHUP) {
            // The reload gives up the login in progress and logs in afresh.
            ::kill(relay.Pid(), SIGHUP);
            ASSERT_TRUE(silent.Accept(kPromptly)) << relay.Log();
        }
        EXPECT_EQ(relay.Terminate(kPromptly), 0) << relay.Log();
        EXPECT_EQ(relay.CountLines("Failed to connect database:"), 0u) << relay.Log();
    }
}

TEST(OdbcConnection, LoginTimeoutEndsAServerThatNeverAnswers)
{
    // No CRelay is built in this test, and its constructor is what registers the drivers for the
    // others.
    odbctest::RegisterDrivers();
    SilentPort silent;
    auto connection = COdbcConnection::Create();
    ASSERT_TRUE(connection);
    const auto before = std::chrono::steady_clock::now();
    // As translated from an existing installation's settings.
    const std::string odbc = TranslateConnectionString(
        "Provider=SQLOLEDB.1;User ID=sa;Password=x;Data Source=127.0.0.1," + std::to_string(silent.port()));
    EXPECT_THROW(connection->Open(odbc, 2), COdbcError);
    // Leaves ten seconds of slack over the 2-second login timeout for a slow machine, yet still
    // fails if the driver waits without limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 12s);
    EXPECT_FALSE(connection->IsOpen());
}

} // namespace
