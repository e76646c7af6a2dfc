#include "scanners/SqliteScanner.h"

#include "server/TCPServer.h"
#include "tests/AttendanceDb.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using testkit::AttendanceDb;
using testkit::Client;
using testkit::Punch;
using testkit::SentLine;

// Equal bytes; on a difference, tells the sizes and where they part instead of printing both.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& expected)
{
    if (got == expected) {
        return ::testing::AssertionSuccess();
    }
    const auto parted = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(parted.first - got.begin());
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                         << "; they part at byte " << at << ": got \"" << got.substr(at, 80)
                                         << "\", expected \"" << expected.substr(at, 80) << "\"";
}

constexpr int kWarmUpDevice = 9;

const std::string kExampleLine = "ID : 1234 PunchTime : 2020-03-14 08:01:02 MachineID : 3 DeviceName : Gate "
                                 "IPAddress : 10.1.2.3 DoorID : 1 EnrollID : 77 EmployeeName : Guest";

// What every scanner test needs but the scanner: the work directory, the log and the database.
class SqliteScannerFixture : public ::testing::Test {
protected:
    virtual CSqliteScanner& Scanner() = 0;

    void TearDown() override
    {
        Scanner().Stop();
        if (HasFailure()) {
            const auto lines = log.Lines();
            for (std::size_t i = 0; i < lines.size() && i < 40; ++i) {
                std::printf("log: %s\n", lines[i].c_str());
            }
        }
    }

    void WriteSettings(const std::string& dbname, int nScanInterval, const std::string& extraKeys = "")
    {
        dir.WriteFile("Relayvane.ini", "[database]\ndbtype=1\ndbname=" + dbname + "\nscan_interval=" +
                                           std::to_string(nScanInterval) + "\n" + extraKeys);
    }

    // Tables with the example's device and employee, a second device and employee beside them,
    // and the warm-up device, which no test routes.
    void FillMasterTables(AttendanceDb::IdColumn idColumn = AttendanceDb::IdColumn::RowId)
    {
        db.CreateTables(idColumn);
        db.AddDevice({3, 1, "Gate", "10.1.2.3"});
        db.AddDevice({4, 2, "Lobby 北", "10.1.2.4"});
        db.AddDevice({kWarmUpDevice, 9, "Warm-up", "10.1.2.9"});
        db.AddEmployee({77, "Guest"});
        db.AddEmployee({78, "Zoë Ångström"});
    }

    // Starts the scanner on attendance.db and returns once its probe is behind it.
    void StartScanner(int firstWarmUpId, int nScanInterval = 0, const std::string& extraKeys = "")
    {
        WriteSettings("attendance.db", nScanInterval, extraKeys);
        ASSERT_EQ(Scanner().Start(), 1);
        ASSERT_TRUE(log.WaitForLine("connect to database successed"));
        AwaitProbe(db, firstWarmUpId);
    }

    // Returns once the scanner's probe is behind it, so that what is written from then on is new
    // to it. Punches of the warm-up device are written from firstId on until one is handled (one
    // written before the probe counts as present and never is); lastWarmUpId, the current id then,
    // is the last one written, and it has been handled.
    void AwaitProbe(AttendanceDb& watched, int firstId)
    {
        for (int id = firstId; id < firstId + 50; ++id) {
            watched.AddPunches({{id, kWarmUpDevice, 77}});
            if (log.WaitForLine("query result : ID = ", 200ms, true)) {
                ASSERT_TRUE(log.WaitForLine("query result : ID = " + std::to_string(id) + ", MachineID = 9, DoorID = 9"));
                lastWarmUpId = id;
                return;
            }
        }
        FAIL() << "the scanner handled none of the warm-up punches";
    }

    // The writer's commits skip their disk syncs, so it holds its lock for moments only. These tests
    // check that ordinary commits log no error; on a loaded disk a synced commit can hold the lock
    // past the relay's wait for it, which is the held-lock test's case, not theirs.
    void CommitWithoutDiskSyncs() { db.Execute("pragma synchronous = off"); }

    // Index of the first logged line equal to text, or nullopt.
    std::optional<std::size_t> LineIndex(const std::string& text) const
    {
        const auto lines = log.Lines();
        const auto found = std::find(lines.begin(), lines.end(), text);
        return found == lines.end() ? std::nullopt : std::optional(found - lines.begin());
    }

    testkit::ScopedWorkDir dir;
    testkit::RecordingLog log;
    AttendanceDb db{"attendance.db"};
    int lastWarmUpId = 0;
};

// The scanner hands its lines to a recorder: what it sends, to which controller and door.
class SqliteScannerTest : public SqliteScannerFixture {
protected:
    CSqliteScanner& Scanner() override { return scanner; }

    // The lines handed over, but for the warm-up device's.
    std::vector<SentLine> Sent() const
    {
        std::vector<SentLine> sent = sink.Lines();
        std::erase_if(sent, [](const SentLine& line) { return line.nControlID == kWarmUpDevice; });
        return sent;
    }

    // Waits until n lines (but the warm-up device's) have been handed over.
    bool AwaitSent(std::size_t n, std::chrono::milliseconds timeout)
    {
        return testkit::WaitUntil([&] { return Sent().size() >= n; }, timeout);
    }

    testkit::RecordingSink sink;
    CScanStats stats;  // outlives the scanner, whose thread counts into it until TearDown stops it
    CSqliteScanner scanner{&log, &sink};
};

// The scanner hands its lines to a real server, whose clients read them from their sockets.
class SqliteScannerEndToEndTest : public SqliteScannerFixture {
protected:
    CSqliteScanner& Scanner() override { return scanner; }

    void TearDown() override
    {
        SqliteScannerFixture::TearDown();
        server.Stop();
    }

    // Starts the server and connects clients[port] clients to each port, each accepted before
    // this returns.
    std::map<int, std::vector<Client>> StartServer(const RouteTable& routes, const std::map<int, int>& clients)
    {
        EXPECT_EQ(server.Start(routes), 1);
        std::map<int, std::vector<Client>> connected;
        for (const auto& [port, count] : clients) {
            for (int i = 0; i < count; ++i) {
                Client& client = connected[port].emplace_back(port);
                EXPECT_TRUE(log.WaitForLine("new client, ip = 127.0.0.1, port = " +
                                            std::to_string(client.LocalPort())));
            }
        }
        return connected;
    }

    CTCPServer server{&log};
    CSqliteScanner scanner{&log, &server};
};

TEST_F(SqliteScannerEndToEndTest, ExamplePunchReachesTheRoutedClientAsItsExactBytes)
{
    FillMasterTables();
    const int port = testkit::FreePort();
    auto clients = StartServer({{"3_1", port}}, {{port, 1}});
    ASSERT_NO_FATAL_FAILURE(StartScanner(1000));

    db.AddPunches({{1234, 3, 77}});
    EXPECT_EQ(clients[port][0].ReadExactly(140), kExampleLine);
    EXPECT_TRUE(log.WaitForLine("query result : ID = 1234, MachineID = 3, DoorID = 1"));
    EXPECT_TRUE(log.WaitForLine("Begin query, curid = ", 10s, true));
    EXPECT_EQ(log.Count("Begin query, curid = " + std::to_string(lastWarmUpId) + ", maxid = 1234"), 1u);
    EXPECT_EQ(clients[port][0].ReadFor(100ms), "");
}

TEST_F(SqliteScannerTest, RowsPresentAtStartAreNeverDelivered)
{
    FillMasterTables();
    db.AddPunches({{1, 3, 77}, {2, 3, 77}, {3, 4, 78}, {4, 3, 77}, {5, 3, 78}});
    ASSERT_NO_FATAL_FAILURE(StartScanner(6));
    const int curId = lastWarmUpId;

    // The next joins; the one after has an unknown device and never moves the current id.
    const Punch next{curId + 1, 3, 77};
    db.AddPunches({next, {curId + 2, 42, 77}});
    const std::string result = "query result : ID = " + std::to_string(next.id) + ", MachineID = 3, DoorID = 1";
    ASSERT_TRUE(log.WaitForLine(result));
    const std::string begin = "Begin query, curid = " + std::to_string(curId) + ", maxid = " + std::to_string(curId + 2);
    EXPECT_LT(LineIndex(begin), LineIndex(result));
    const std::string stuck =
        "Begin query, curid = " + std::to_string(next.id) + ", maxid = " + std::to_string(curId + 2);
    EXPECT_TRUE(testkit::WaitUntil([&] { return log.Count(stuck) >= 2; }));
    EXPECT_EQ(Sent(), (std::vector<SentLine>{{3, 1, db.LineFor(next)}}));
    for (int id = 1; id <= 5; ++id) {
        EXPECT_EQ(log.Count("query result : ID = " + std::to_string(id) + ","), 0u);
    }
}

TEST_F(SqliteScannerTest, UnjoinedPunchesAreNeverDeliveredAndDoNotMoveTheCurrentId)
{
    FillMasterTables();
    ASSERT_NO_FATAL_FAILURE(StartScanner(1));
    const std::size_t warmUps = log.Count("query result :");

    db.AddPunches({{101, 42, 77}, {102, 3, 999}});  // unknown device, unknown employee
    EXPECT_TRUE(testkit::WaitUntil([&] { return log.Count("Begin query, curid = ") >= 3; }));
    const std::string stuck = log.Lines().back();
    EXPECT_TRUE(stuck.starts_with("Begin query, curid = ") && stuck.ends_with(", maxid = 102")) << stuck;
    EXPECT_TRUE(testkit::WaitUntil([&] { return log.Count(stuck) >= 3; }));
    EXPECT_EQ(log.Count("query result :"), warmUps);
    EXPECT_EQ(Sent(), std::vector<SentLine>{});

    const Punch next{103, 3, 78};
    db.AddPunches({next});
    EXPECT_TRUE(log.WaitForLine("query result : ID = 103, MachineID = 3, DoorID = 1"));
    EXPECT_EQ(log.Count("query result :"), warmUps + 1);
    EXPECT_EQ(Sent(), (std::vector<SentLine>{{3, 1, db.LineFor(next)}}));
}

// How the relay meets the writer: the journal mode of the database, and whether the scanner
// cycles without pause or waits (60 s) for changes of the file to wake it.
struct BatchCase {
    AttendanceDb::IdColumn idColumn;
    const char* journalMode;
    int nScanInterval;
};

class SqliteScannerBatchTest : public SqliteScannerEndToEndTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(SqliteScannerBatchTest, RandomBatchesReachEveryClientOfEveryRouteOnceAndInIdOrder)
{
    const BatchCase param = GetParam();
    db.Execute(std::string("pragma journal_mode = ") + param.journalMode);
    CommitWithoutDiskSyncs();
    FillMasterTables(param.idColumn);
    db.AddDevice({5, 1, "Dock", "10.1.2.5"});  // no route: its lines reach nobody
    const int portA = testkit::FreePort();
    const int portB = testkit::FreePort();
    const RouteTable routes = {{"3_1", portA}, {"3_1", portB}, {"4_2", portA}};
    auto clients = StartServer(routes, {{portA, 2}, {portB, 1}});
    ASSERT_NO_FATAL_FAILURE(StartScanner(1, param.nScanInterval));

    const unsigned seed = 20200314;
    SCOPED_TRACE("batches from seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<std::pair<int, int>> devicesAndEmployees = {{3, 77}, {3, 78}, {4, 77}, {4, 78},
                                                                  {5, 77}, {42, 77}, {3, 999}};
    std::vector<Punch> written;
    for (int nextId = 100; nextId < 3100;) {
        const int size = std::uniform_int_distribution(1, 60)(random);
        std::vector<Punch> batch;
        for (int i = 0; i < size; ++i) {
            const auto [device, employee] =
                devicesAndEmployees[std::uniform_int_distribution<std::size_t>(0, 6)(random)];
            batch.push_back({nextId++, device, employee, "2024-02-29 23:59:" + std::to_string(10 + i % 50)});
        }
        std::shuffle(batch.begin(), batch.end(), random);  // ids out of order inside the transaction
        db.AddPunches(batch);
        written.insert(written.end(), batch.begin(), batch.end());
    }

    std::sort(written.begin(), written.end(), [](const Punch& a, const Punch& b) { return a.id < b.id; });
    std::map<int, std::string> expected;
    for (const Punch& punch : written) {
        for (const auto& [key, port] : routes) {
            if (key == db.RouteOf(punch)) {
                expected[port] += db.LineFor(punch);
            }
        }
    }
    for (auto& [port, portClients] : clients) {
        for (Client& client : portClients) {
            EXPECT_TRUE(SameBytes(client.ReadExactly(expected[port].size(), 30s), expected[port])) << port;
            EXPECT_EQ(client.ReadFor(100ms).size(), 0u) << "bytes beyond the expected ones on port " << port;
        }
    }
    EXPECT_EQ(std::async(std::launch::async, [&] { scanner.Stop(); }).wait_for(5s), std::future_status::ready);
    // An ordinary commit is waited for, never reported as an error.
    for (const std::string& line : log.Lines()) {
        EXPECT_FALSE(line.starts_with("Scan Thread execute sql error:")) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    IdColumnsAndJournals, SqliteScannerBatchTest,
    ::testing::Values(BatchCase{AttendanceDb::IdColumn::RowId, "delete", 0},
                      BatchCase{AttendanceDb::IdColumn::Plain, "delete", 0},
                      BatchCase{AttendanceDb::IdColumn::RowId, "wal", 0},
                      BatchCase{AttendanceDb::IdColumn::Plain, "wal", 0},
                      BatchCase{AttendanceDb::IdColumn::RowId, "delete", 60},
                      BatchCase{AttendanceDb::IdColumn::Plain, "wal", 60}),
    [](const auto& info) {
        const BatchCase& param = info.param;
        return std::string(param.idColumn == AttendanceDb::IdColumn::RowId ? "IdIsRowId" : "PlainId") + "_" +
               param.journalMode + (param.nScanInterval == 0 ? "_Polled" : "_Woken");
    });

TEST_F(SqliteScannerTest, FailedProbeIsRetriedUntilTheTableExistsThenOnlyLaterPunchesGo)
{
    // A file that does not exist yet: opening creates it empty, and every probe fails.
    WriteSettings("later.db", 0);
    ASSERT_EQ(scanner.Start(), 1);
    const std::string error = "Scan Thread execute sql error:no such table: DeviceLogRegister";
    ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count(error) >= 3; }));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "later.db"));

    // The tables appear at once with three punches in them: those are never delivered.
    AttendanceDb later("later.db");
    later.Execute("begin");
    later.CreateTables();
    later.AddDevice({3, 1, "Gate", "10.1.2.3"});
    later.AddDevice({kWarmUpDevice, 9, "Warm-up", "10.1.2.9"});
    later.AddEmployee({77, "Guest"});
    later.AddPunches({{1, 3, 77}, {2, 3, 77}, {3, 3, 77}});
    later.Execute("commit");
    ASSERT_NO_FATAL_FAILURE(AwaitProbe(later, 4));

    const Punch next{lastWarmUpId + 1, 3, 77};
    later.AddPunches({next});
    EXPECT_TRUE(log.WaitForLine("query result : ID = " + std::to_string(next.id) + ", MachineID = 3, DoorID = 1"));
    EXPECT_EQ(Sent(), (std::vector<SentLine>{{3, 1, later.LineFor(next)}}));
    for (int id = 1; id <= 3; ++id) {
        EXPECT_EQ(log.Count("query result : ID = " + std::to_string(id) + ","), 0u);
    }
}

// A row query that fails is logged in the library's words and runs again; its rows come once.
TEST_F(SqliteScannerTest, FailedRowQueryIsLoggedAndItsRowsComeOnceItRuns)
{
    FillMasterTables();
    ASSERT_NO_FATAL_FAILURE(StartScanner(1000));
    db.Execute("alter table EmployeeMaster rename to Staff");
    const Punch next{lastWarmUpId + 1, 3, 77};
    db.AddPunches({next});
    const std::string error = "Scan Thread execute sql error:no such table: EmployeeMaster";
    ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count(error) >= 2; }));
    EXPECT_TRUE(Sent().empty());

    db.Execute("alter table Staff rename to EmployeeMaster");
    const std::string result = "query result : ID = " + std::to_string(next.id) + ", MachineID = 3, DoorID = 1";
    ASSERT_TRUE(log.WaitForLine(result));
    const Punch after{next.id + 1, 3, 77};
    db.AddPunches({after});
    ASSERT_TRUE(AwaitSent(2, 10s));
    EXPECT_EQ(Sent(), (std::vector<SentLine>{{3, 1, db.LineFor(next)}, {3, 1, db.LineFor(after)}}));
    EXPECT_EQ(log.Count(result), 1u);
}

// What the health reports read: errors with the last one's text, rows with the last id, and the
// end of the last successful cycle, which clears the error.
TEST_F(SqliteScannerTest, CountsErrorsRowsAndSuccessfulCycles)
{
    scanner.SetStats(&stats);
    WriteSettings("later.db", 0);
    ASSERT_EQ(scanner.Start(), 1);
    ASSERT_TRUE(testkit::WaitUntil([&] { return stats.Take().nErrors >= 2; }));
    CScanStats::Snapshot failing = stats.Take();
    EXPECT_EQ(failing.lastError, "no such table: DeviceLogRegister");
    EXPECT_FALSE(failing.lastSuccess);
    EXPECT_EQ(failing.nRows, 0u);

    AttendanceDb later("later.db");
    later.CreateTables();
    later.AddDevice({kWarmUpDevice, 9, "Warm-up", "10.1.2.9"});
    later.AddEmployee({77, "Guest"});
    ASSERT_NO_FATAL_FAILURE(AwaitProbe(later, 1));
    ASSERT_TRUE(testkit::WaitUntil([&] { return stats.Take().lastError.empty(); }));
    const CScanStats::Snapshot working = stats.Take();
    EXPECT_TRUE(working.lastSuccess);
    EXPECT_EQ(working.nRows, log.Count("query result : ID = "));
    EXPECT_EQ(working.lastRowId, lastWarmUpId);
    EXPECT_EQ(stats.Take().nErrors, working.nErrors) << "errors after the tables came";
}

TEST_F(SqliteScannerTest, NullColumnsAreEmptyTextAndTheDevicesDoorWins)
{
    db.CreateTables();
    db.AddDevice({kWarmUpDevice, 9, "Warm-up", "10.1.2.9"});
    db.Execute("insert into DeviceMaster values (3, 1, null, '10.1.2.3');"
               "insert into EmployeeMaster values (77, null);");
    ASSERT_NO_FATAL_FAILURE(StartScanner(1));

    db.Execute("insert into DeviceLogRegister values (8, 3, 77, null, 99, 1)");
    const std::string line = "ID : 8 PunchTime :  MachineID : 3 DeviceName :  IPAddress : 10.1.2.3 "
                             "DoorID : 1 EnrollID : 77 EmployeeName : ";
    EXPECT_TRUE(log.WaitForLine("query result : ID = 8, MachineID = 3, DoorID = 1"));
    EXPECT_EQ(Sent(), (std::vector<SentLine>{{3, 1, line}}));
}

// Software that stores a text with its terminator, or padded to its buffer with zero bytes, leaves
// NULs in the value: the line carries each text up to its first zero byte, never the NUL nor
// what follows it.
TEST_F(SqliteScannerTest, TextsEndAtTheirFirstZeroByte)
{
    db.CreateTables();
    db.AddDevice({kWarmUpDevice, 9, "Warm-up", "10.1.2.9"});
    db.Execute("insert into DeviceMaster values (3, 1, 'Gate' || char(0) || 'old name', '10.1.2.3');"
               "insert into EmployeeMaster values (77, cast(x'4775657374000000' as text));");
    ASSERT_NO_FATAL_FAILURE(StartScanner(1));

    db.Execute("insert into DeviceLogRegister values (8, 3, 77, '2020-03-14 08:01:02' || char(0), 99, 1)");
    const std::string line = "ID : 8 PunchTime : 2020-03-14 08:01:02 MachineID : 3 DeviceName : Gate "
                             "IPAddress : 10.1.2.3 DoorID : 1 EnrollID : 77 EmployeeName : Guest";
    EXPECT_TRUE(log.WaitForLine("query result : ID = 8, MachineID = 3, DoorID = 1"));
    const std::vector<SentLine> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].nControlID, 3);
    EXPECT_EQ(sent[0].nDoorID, 1);
    EXPECT_TRUE(SameBytes(sent[0].bytes, line));
}

TEST_F(SqliteScannerTest, StartRefusesWithoutADatabaseName)
{
    for (const bool withFile : {false, true}) {
        if (withFile) {
            dir.WriteFile("Relayvane.ini", "[database]\ndbtype=1\ndbname=\nscan_interval=1\n");
        }
        testkit::RecordingLog refusedLog;
        CSqliteScanner refused(&refusedLog, &sink);
        EXPECT_EQ(refused.Start(), 0);
        EXPECT_EQ(refusedLog.Lines(), std::vector<std::string>{"Configuration of database cannot be empty"});
        refused.Stop();
    }
}

TEST_F(SqliteScannerTest, StartReportsADatabaseThatCannotBeOpened)
{
    std::filesystem::create_directory(dir.path() / "folder");
    for (const std::string& dbname : {(dir.path() / "folder").string(), std::string("missing/dir/x.db")}) {
        WriteSettings(dbname, 1);
        testkit::RecordingLog refusedLog;
        CSqliteScanner refused(&refusedLog, &sink);
        EXPECT_EQ(refused.Start(), 0) << dbname;
        EXPECT_EQ(refusedLog.Lines(),
                  std::vector<std::string>{"Failed to connect database:unable to open database file"});
        refused.Stop();
    }
}

TEST_F(SqliteScannerTest, StopReturnsPromptlyDuringALongWait)
{
    FillMasterTables();
    WriteSettings("attendance.db", 60);
    ASSERT_EQ(scanner.Start(), 1);
    EXPECT_EQ(std::async(std::launch::async, [&] { scanner.Stop(); }).wait_for(5s), std::future_status::ready);
}

TEST_F(SqliteScannerTest, PunchesCommittedDuringALongWaitArriveAtOnceWhateverTheJournal)
{
    FillMasterTables();
    CommitWithoutDiskSyncs();
    ASSERT_NO_FATAL_FAILURE(StartScanner(1, 60));

    // The companion files come and go: a rollback journal with every transaction (deleted,
    // truncated or kept, then deleted again), the write-ahead log with the switch to it.
    int id = lastWarmUpId;
    std::size_t sent = 0;
    for (const char* mode : {"delete", "truncate", "persist", "delete", "wal"}) {
        db.Execute(std::string("pragma journal_mode = ") + mode);
        for (int i = 0; i < 3; ++i) {
            const Punch punch{++id, 3, 77};
            db.AddPunches({punch});
            // Well below the 60 s interval: only a change of the file can have woken the scanner.
            ASSERT_TRUE(AwaitSent(++sent, 20s)) << mode << " punch " << punch.id;
            EXPECT_EQ(Sent().back(), (SentLine{3, 1, db.LineFor(punch)})) << mode << " punch " << punch.id;
        }
    }
    EXPECT_EQ(log.Count("Scan Thread execute sql error:"), 0u);
}

TEST_F(SqliteScannerTest, ALockHeldLongerIsReportedAndTheCommitIsDeliveredWhenItComes)
{
    FillMasterTables();
    ASSERT_NO_FATAL_FAILURE(StartScanner(1, 60));

    // The writer's first page written creates the journal: the scanner wakes and meets the lock.
    const Punch held{lastWarmUpId + 1, 3, 77};
    db.Execute("begin exclusive");
    db.AddPunches({held});
    EXPECT_TRUE(log.WaitForLine("Scan Thread execute sql error:database is locked", 20s));
    db.Execute("commit");
    ASSERT_TRUE(AwaitSent(1, 20s));
    EXPECT_EQ(Sent(), (std::vector<SentLine>{{3, 1, db.LineFor(held)}}));
}

TEST_F(SqliteScannerTest, StopEndsTheWaitForALockAtOnce)
{
    FillMasterTables();
    ASSERT_NO_FATAL_FAILURE(StartScanner(1, 0));
    db.Execute("begin exclusive");
    db.AddPunches({{lastWarmUpId + 1, 3, 77}});
    // Cycling without pause, the scanner is almost always waiting for the lock now.
    ASSERT_TRUE(log.WaitForLine("Scan Thread execute sql error:database is locked", 20s));
    EXPECT_EQ(std::async(std::launch::async, [&] { scanner.Stop(); }).wait_for(5s), std::future_status::ready);
    db.Execute("rollback");
}

// Where the database stops answering: in the max-id query (the table became a view without end),
// or in the row query after two punches (the third one's employee name never comes).
struct StuckCase {
    const char* name;
    bool bInRowQuery;
};

class SqliteScannerStuckTest : public SqliteScannerTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(SqliteScannerStuckTest, StopEndsAQueryThatNeverReturnsAndLogsNoError)
{
    constexpr int kNeverNamed = 666;
    scanner.SetStats(&stats);
    FillMasterTables();
    db.AddEmployee({kNeverNamed, "Never"});
    std::vector<Punch> delivered;
    if (GetParam().bInRowQuery) {
        ASSERT_NO_FATAL_FAILURE(StartScanner(1000));
        db.MakeNameEndless(kNeverNamed);
        delivered = {{lastWarmUpId + 1, 3, 77}, {lastWarmUpId + 2, 3, 78}};
        db.AddPunches({delivered[0], delivered[1], {lastWarmUpId + 3, 3, kNeverNamed}});
        // The endless punch is the query's next row.
        ASSERT_TRUE(AwaitSent(delivered.size(), 30s));
    } else {
        // The first cycle's probe reads the view without end: a cycle in progress is that one.
        db.MakeLogEndless();
        WriteSettings("attendance.db", 0);
        ASSERT_EQ(scanner.Start(), 1);
        ASSERT_TRUE(testkit::WaitUntil([&] { return stats.Take().cycleStart.has_value(); }, 30s));
    }

    testkit::ExpectReturnsWithin([&] { scanner.Stop(); }, 60s, "Stop of a scanner inside its query");
    const CScanStats::Snapshot stopped = stats.Take();
    EXPECT_EQ(log.Count("Scan Thread execute sql error:"), 0u);
    EXPECT_EQ(stopped.nErrors, 0u);
    EXPECT_EQ(stopped.lastError, "");
    EXPECT_FALSE(stopped.cycleStart);
    // The punches before the endless one were handed on whole and once, and the last of them is the
    // last row id.
    std::vector<SentLine> expected;
    for (const Punch& punch : delivered) {
        expected.push_back({3, 1, db.LineFor(punch)});
    }
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(stopped.lastRowId, delivered.empty() ? std::nullopt : std::optional<std::int64_t>(delivered.back().id));
}

INSTANTIATE_TEST_SUITE_P(Queries, SqliteScannerStuckTest,
                         ::testing::Values(StuckCase{"InTheMaxIdQuery", false},
                                           StuckCase{"InTheRowQueryAfterTwoRows", true}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Replacement { RenamedOver, DeletedAndCreatedAgain };

// How the file is replaced, and whether a change report or only the next cycle notices it.
struct ReplaceCase {
    Replacement how;
    bool bWatched;
};

class SqliteScannerReplaceTest : public SqliteScannerTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(SqliteScannerReplaceTest, ANewFileAtThePathIsOpenedAndProbedAfresh)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows refuses to rename over or delete a file that SQLite holds open";
#endif
    const ReplaceCase param = GetParam();
    FillMasterTables();
    // Unwatched, only the cycle's own look at the file can notice the replacement.
    ASSERT_NO_FATAL_FAILURE(StartScanner(1, param.bWatched ? 60 : 1, param.bWatched ? "" : "watch_changes=0\n"));

    // The new file comes with punches of its own, above the old file's ids: present when it is
    // opened, they are never delivered.
    const auto fill = [](AttendanceDb& fresh) {
        fresh.Execute("begin");
        fresh.CreateTables();
        fresh.AddDevice({3, 1, "Gate", "10.1.2.3"});
        fresh.AddDevice({kWarmUpDevice, 9, "Warm-up", "10.1.2.9"});
        fresh.AddEmployee({77, "Guest"});
        fresh.AddPunches({{5000, 3, 77}, {5001, 3, 77}});
        fresh.Execute("commit");
    };
    std::optional<AttendanceDb> fresh;
    if (param.how == Replacement::RenamedOver) {
        {
            AttendanceDb made("new.db");
            fill(made);
        }
        std::filesystem::rename(dir.path() / "new.db", dir.path() / "attendance.db");
        fresh.emplace("attendance.db");
    } else {
        std::filesystem::remove(dir.path() / "attendance.db");
        fresh.emplace("attendance.db");
        fill(*fresh);
    }
    ASSERT_TRUE(log.WaitForLine("Database file replaced, reopening attendance.db", 20s));
    log.ClearLog();  // the warm-up of the new file is told by its own lines
    ASSERT_NO_FATAL_FAILURE(AwaitProbe(*fresh, 6000));

    const Punch next{lastWarmUpId + 1, 3, 77};
    fresh->AddPunches({next});
    // The new file holds the same devices and employees as the old one.
    ASSERT_TRUE(AwaitSent(1, 20s));
    EXPECT_EQ(Sent(), (std::vector<SentLine>{{3, 1, db.LineFor(next)}}));
    EXPECT_EQ(log.Count("Database file replaced"), 0u) << "the new file was taken for replaced again";
    for (const int id : {5000, 5001}) {
        EXPECT_EQ(log.Count("query result : ID = " + std::to_string(id) + ","), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Replacements, SqliteScannerReplaceTest,
                         ::testing::Values(ReplaceCase{Replacement::RenamedOver, true},
                                           ReplaceCase{Replacement::DeletedAndCreatedAgain, true},
                                           ReplaceCase{Replacement::RenamedOver, false},
                                           ReplaceCase{Replacement::DeletedAndCreatedAgain, false}),
                         [](const auto& info) {
                             return std::string(info.param.how == Replacement::RenamedOver ? "RenamedOver"
                                                                                           : "DeletedAndCreatedAgain") +
                                    (info.param.bWatched ? "_Watched" : "_Polled");
                         });

} // namespace

namespace {

// Refuses the lines of one controller by throwing, as a sink out of memory would.
class ThrowingSink : public ILineSink {
public:
    static constexpr int kRefusedControlID = 4;
    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override
    {
        if (nControlID == kRefusedControlID) {
            throw std::bad_alloc();
        }
        recorded.Send(nControlID, nDoorID, pData, nLength);
    }
    testkit::RecordingSink recorded;
};

class SqliteScannerThrowingSinkTest : public SqliteScannerFixture {
protected:
    CSqliteScanner& Scanner() override { return scanner; }
    ThrowingSink sink;
    CSqliteScanner scanner{&log, &sink};
};

} // namespace

// A row whose hand-over throws ends its query with a logged error and is tried again next cycle;
// the rows before it are delivered once, and the scanner goes on.
TEST_F(SqliteScannerThrowingSinkTest, ThrowingHandOverEndsTheQueryAsAnError)
{
    FillMasterTables();
    ASSERT_NO_FATAL_FAILURE(StartScanner(1000));
    const Punch delivered{lastWarmUpId + 1, 3, 77};
    const Punch refused{lastWarmUpId + 2, ThrowingSink::kRefusedControlID, 78};
    db.AddPunches({delivered, refused});
    const std::string error = "Scan Thread execute sql error:query aborted";
    ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count(error) >= 2; }));
    std::vector<SentLine> sent = sink.recorded.Lines();
    std::erase_if(sent, [](const SentLine& line) { return line.nControlID == kWarmUpDevice; });
    EXPECT_EQ(sent, (std::vector<SentLine>{{3, 1, db.LineFor(delivered)}}));
    EXPECT_EQ(log.Count("query result : ID = " + std::to_string(delivered.id) + ","), 1u);
    EXPECT_EQ(log.Count("query result : ID = " + std::to_string(refused.id) + ","), 0u);
}

// Permissions and an unprivileged child process: POSIX alone.
#if !defined(_WIN32)
namespace {

// The replaced file's story, told by an unprivileged process (permissions bind it; the tests may
// run as root): a file at the path that cannot be opened, made readable a moment later. Returns
// with gtest failures recorded in this process.
void ReplacedByAnUnreadableFileThatIsMadeGood()
{
    testkit::ScopedWorkDir dir;
    testkit::RecordingLog log;
    testkit::RecordingSink sink;
    const auto fill = [](AttendanceDb& db) {
        db.CreateTables();
        db.AddDevice({3, 1, "Gate", "10.1.2.3"});
        db.AddEmployee({77, "Guest"});
    };
    {
        AttendanceDb first("attendance.db");
        fill(first);
        AttendanceDb made("new.db");
        fill(made);
    }
    // Polled at its interval: the cycle's own look at the path must notice.
    dir.WriteFile("Relayvane.ini", "[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=1\nwatch_changes=0\n");
    CSqliteScanner scanner(&log, &sink);
    ASSERT_EQ(scanner.Start(), 1);
    ASSERT_TRUE(log.WaitForLine("connect to database successed"));

    std::filesystem::permissions("new.db", std::filesystem::perms::none);
    std::filesystem::rename("new.db", "attendance.db");
    ASSERT_TRUE(log.WaitForLine("Database file replaced, reopening attendance.db", 20s));
    ASSERT_TRUE(log.WaitForLine("Failed to connect database:", 20s, true));
    std::filesystem::permissions("attendance.db", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(testkit::WaitUntil([&] { return log.Count("connect to database successed") == 2; }, 20s))
        << "the file made good was never opened";

    // The new file serves: its punches, written once its probe is behind, come through.
    AttendanceDb good("attendance.db");
    bool bDelivered = false;
    for (int id = 100; id < 130 && !bDelivered; ++id) {
        good.AddPunches({{id, 3, 77}});
        bDelivered = testkit::WaitUntil([&] { return !sink.Lines().empty(); }, 1500ms);
    }
    EXPECT_TRUE(bDelivered);
    EXPECT_EQ(log.Count("Scan Thread execute sql error:"), 0u) << "a query ran without a database";
    scanner.Stop();
    if (::testing::Test::HasFailure()) {
        for (const std::string& line : log.Lines()) {
            std::printf("log: %s\n", line.c_str());
        }
    }
}

} // namespace

// A replaced database file that cannot be opened at first is opened once it can be: its reopening
// is tried again each cycle, and no query runs meanwhile.
TEST(SqliteScannerReplaced, FileThatCannotBeOpenedAtFirstIsOpenedOnceItCan)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(120);  // a child that hangs ends, failed
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        ReplacedByAnUnreadableFileThatIsMadeGood();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}
#endif
