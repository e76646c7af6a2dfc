// Resume after a restart ([database] resume=1), with the built relay in a scratch directory: the
// position in Relayvane.state across a stop (a client behind at it too), a crash, another
// database, a reset database, a backlog above the limit and a state file that cannot be written;
// and none of it without the key.

#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStateFile = "Relayvane.state";

// The ids of the punch lines in what a client received, in order.
std::vector<int> IdsIn(const std::string& received)
{
    static const std::regex id(R"(ID : (\d+) PunchTime)");
    std::vector<int> ids;
    for (std::sregex_iterator it(received.begin(), received.end(), id), end; it != end; ++it) {
        ids.push_back(std::stoi((*it)[1]));
    }
    return ids;
}

std::vector<int> Range(int from, int to)
{
    std::vector<int> ids;
    for (int id = from; id <= to; ++id) {
        ids.push_back(id);
    }
    return ids;
}

std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A relay and a client that it filed before its scanner could take a step.
struct Serving {
    std::unique_ptr<testkit::RelayChild> relay;
    std::unique_ptr<testkit::Client> client;
};

class Resume : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_db = std::make_unique<testkit::AttendanceDb>(m_dir.path() / "attendance.db");
        m_db->CreateTables();
        m_db->AddDevice({1, 1, "Gate", "10.1.2.3"});
        m_db->AddEmployee({77, "Guest"});
        m_port = testkit::FreePort();
        testkit::WriteOneRouteSettings(m_port);
        ASSERT_TRUE(profile::WriteString("database", "resume", "1"));
    }

    // Starts the relay while the test holds the database's write lock, so that its scanner can
    // neither probe nor send before the client is connected and filed; then lets go of the lock.
    Serving Start()
    {
        const std::size_t nBefore = Log().size();
        m_db->Execute("begin exclusive");
        Serving serving;
        serving.relay = std::make_unique<testkit::RelayChild>(RELAYVANE_BINARY, m_dir.path());
        EXPECT_TRUE(serving.relay->WaitForLines("connect to database successed", ++m_nRuns, 10s)) << Log();
        serving.client = std::make_unique<testkit::Client>(testkit::ConnectWithin(m_port));
        const std::string filed = "new client, ip = 127.0.0.1, port = " + std::to_string(serving.client->LocalPort());
        EXPECT_TRUE(testkit::WaitUntil([&] { return Log().find(filed, nBefore) != std::string::npos; })) << Log();
        m_db->Execute("commit");
        return serving;
    }

    // A first run: the relay started, and punches committed until the scanner has probed and
    // sends, so that the test knows which punches come after the probe.
    Serving StartFirst()
    {
        Serving serving = Start();
        const int nLast = testkit::PunchUntilReceived(*m_db, *serving.client, m_nNext, 1, 77, 10s);
        EXPECT_GT(nLast, 0) << Log();
        m_nNext = nLast + 1;
        return serving;
    }

    // Commits the next count punches in one transaction; returns the id of the last.
    int CommitNext(int count)
    {
        std::vector<testkit::Punch> punches;
        for (int i = 0; i < count; ++i) {
            punches.push_back({m_nNext++, 1, 77});
        }
        m_db->AddPunches(punches);
        return m_nNext - 1;
    }

    std::string Lines(int from, int to) const
    {
        std::string lines;
        for (int id = from; id <= to; ++id) {
            lines += m_db->LineFor({id, 1, 77});
        }
        return lines;
    }

    // Reads exactly the lines of punches from..to, then proves that nothing more comes.
    void ExpectExactly(testkit::Client& client, int from, int to)
    {
        const std::string expected = Lines(from, to);
        EXPECT_EQ(IdsIn(client.ReadExactly(expected.size())), Range(from, to)) << Log();
        EXPECT_EQ(client.ReadFor(1500ms), "") << Log();
    }

    // The position in the state file; nullopt without one.
    std::optional<int> StoredPosition() const
    {
        static const std::regex position(R"((^|\n)position=(-?\d+)\n)");
        std::smatch match;
        const std::string text = ReadText(m_dir.path() / kStateFile);
        return std::regex_search(text, match, position) ? std::optional<int>(std::stoi(match[2])) : std::nullopt;
    }

    void StoreText(const std::string& text) const { m_dir.WriteFile(kStateFile, text); }

    std::string Log() const { return ReadText(m_dir.path() / "relay.log"); }
    std::size_t Count(const std::string& text) const
    {
        std::size_t count = 0;
        const std::string log = Log();
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // A first run that hands on a few punches and stops cleanly: the state file holds the last,
    // which is returned.
    int RunFirst()
    {
        Serving serving = StartFirst();
        const int nFrom = m_nNext;
        const int nLast = CommitNext(2);
        ExpectExactly(*serving.client, nFrom, nLast);
        EXPECT_EQ(serving.relay->Terminate(5s), 0);
        EXPECT_EQ(StoredPosition(), nLast) << ReadText(m_dir.path() / kStateFile);
        return nLast;
    }

    testkit::ScopedWorkDir m_dir;
    std::unique_ptr<testkit::AttendanceDb> m_db;
    int m_port = 0;
    std::size_t m_nRuns = 0;
    int m_nNext = 1;  // the id of the next punch committed
};

// Exactly once across a clean stop: what was sent before it is not sent again, what was committed
// while stopped comes after the start, and then the punches that follow.
TEST_F(Resume, PunchesCommittedWhileStoppedArriveAfterTheStartOnce)
{
    const int nStopped = RunFirst();
    EXPECT_EQ(Count("Resuming after row"), 0u);  // the first run had no position: it probed
    const int nFrom = m_nNext;
    CommitNext(5);
    Serving serving = Start();
    const int nLast = CommitNext(1);
    ExpectExactly(*serving.client, nFrom, nLast);
    EXPECT_EQ(Count("Resuming after row " + std::to_string(nStopped) + "\n"), 1u) << Log();
    EXPECT_EQ(serving.relay->Terminate(5s), 0);
    EXPECT_EQ(StoredPosition(), nLast);
}

// A reload goes on with the same scanner: its position is still written, through the reload and
// after it, so a stop after the reload resumes exactly where the client stood.
TEST_F(Resume, PositionIsStillWrittenAcrossAReloadInPlace)
{
    Serving serving = StartFirst();
    int nFrom = m_nNext;
    int nLast = CommitNext(3);
    ExpectExactly(*serving.client, nFrom, nLast);
    ASSERT_TRUE(profile::WriteString("database", "scan_interval", "2"));
    ::kill(serving.relay->Pid(), SIGHUP);
    ASSERT_TRUE(serving.relay->WaitForLines("Reload applied: ", 1, 10s)) << Log();
    nFrom = m_nNext;
    nLast = CommitNext(4);
    ExpectExactly(*serving.client, nFrom, nLast);
    EXPECT_TRUE(testkit::WaitUntil([&] { return StoredPosition() == nLast; }, 5s)) << Log();
    EXPECT_EQ(serving.relay->Terminate(5s), 0);
    EXPECT_EQ(StoredPosition(), nLast);

    nFrom = m_nNext;
    CommitNext(2);
    Serving again = Start();
    nLast = CommitNext(1);
    ExpectExactly(*again.client, nFrom, nLast);
    EXPECT_EQ(again.relay->Terminate(5s), 0);
}

// At least once across a crash: the position is written while rows flow, not only at stop, and the
// relay killed in the middle of a burst goes on after the last position it wrote.
TEST_F(Resume, CrashResendsAtMostWhatFollowedTheWrittenPositionAndLosesNothing)
{
    Serving first = StartFirst();
    const int nFirst = m_nNext;
    const int nQuiet = CommitNext(20);
    std::string received = first.client->ReadExactly(Lines(nFirst, nQuiet).size());
    ASSERT_EQ(IdsIn(received), Range(nFirst, nQuiet)) << Log();
    ASSERT_TRUE(testkit::WaitUntil([&] { return StoredPosition() == nQuiet; }, 5s)) << Log();

    CommitNext(10);
    const int nBurst = CommitNext(10);
    // Killed once the burst has begun to arrive.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (IdsIn(received).back() <= nQuiet && std::chrono::steady_clock::now() < deadline) {
        received += first.client->ReadFor(5ms);
    }
    ASSERT_GT(IdsIn(received).back(), nQuiet) << Log();
    ::kill(first.relay->Pid(), SIGKILL);
    EXPECT_EQ(first.relay->Terminate(5s), 128 + SIGKILL);
    received += first.client->ReadUntilClosed().value_or("");
    const std::optional<int> position = StoredPosition();
    ASSERT_TRUE(position) << ReadText(m_dir.path() / kStateFile);
    EXPECT_GE(*position, nQuiet);
    EXPECT_LE(*position, nBurst);

    const int nLast = CommitNext(5);
    Serving second = Start();
    const std::string again = second.client->ReadExactly(Lines(*position + 1, nLast).size());
    EXPECT_EQ(IdsIn(again), Range(*position + 1, nLast)) << Log();
    EXPECT_EQ(second.client->ReadFor(1500ms), "");

    const std::vector<int> before = IdsIn(received);
    const std::vector<int> after = IdsIn(again);
    std::set<int> all(before.begin(), before.end());
    all.insert(after.begin(), after.end());
    EXPECT_EQ(std::vector<int>(all.begin(), all.end()), Range(before.front(), nLast))
        << "a punch was lost; position " << *position;
    for (const int id : before) {
        if (std::find(after.begin(), after.end(), id) != after.end()) {
            EXPECT_GT(id, *position) << "sent again though the written position covered it";
        }
    }
}

// A clean stop writes to a connected client what the relay still holds for it (for a second at
// most), so that the position written at the stop covers only lines the client has. Here the
// client reads only once the server's stop has begun, and more is held for it than the sockets'
// buffers take.
TEST_F(Resume, AStopHandsAClientWhatTheRelayStillHeldForIt)
{
    m_db->AddEmployee({78, std::string(2000, 'n')});
    Serving serving = StartFirst();
    std::vector<testkit::Punch> punches;
    for (int i = 0; i < 5000; ++i) {
        punches.push_back({m_nNext++, 1, 78});
    }
    m_db->AddPunches(punches);
    const int nFrom = punches.front().id;
    const int nLast = punches.back().id;
    ASSERT_TRUE(testkit::WaitUntil([&] { return StoredPosition() == nLast; }, 60s)) << Log();
    ::kill(serving.relay->Pid(), SIGTERM);
    ASSERT_TRUE(serving.relay->WaitForLines("Stoping TCP server", 1, 10s)) << Log();
    const std::optional<std::string> received = serving.client->ReadUntilClosed(30s);
    EXPECT_EQ(serving.relay->Terminate(10s), 0);
    ASSERT_TRUE(received);
    const std::vector<int> ids = IdsIn(*received);
    EXPECT_TRUE(ids == Range(nFrom, nLast)) << ids.size() << " lines, the last " << (ids.empty() ? 0 : ids.back())
                                            << ", of " << nFrom << ".." << nLast;
    EXPECT_EQ(StoredPosition(), nLast);
}

// A position stored for another kind or another name of database is never applied: the relay
// starts from the highest id, as without a position.
TEST_F(Resume, APositionOfAnotherDatabaseIsIgnored)
{
    const int nStopped = RunFirst();
    const std::string own = ReadText(m_dir.path() / kStateFile);
    const std::size_t at = own.find("database=sqlite:");
    ASSERT_NE(at, std::string::npos) << own;
    std::string otherName = own;
    otherName[at + 16] = otherName[at + 16] == '0' ? '1' : '0';
    std::string otherKind = own;
    otherKind.replace(at, 16, "database=sqlserver:");
    for (const std::string& stored : {otherName, otherKind}) {
        const int nOldFrom = m_nNext;
        const int nOldLast = CommitNext(4);  // would be sent if the position were applied
        StoreText(std::regex_replace(stored, std::regex("position=\\d+"), "position=" + std::to_string(nStopped)));
        const std::size_t nIgnored = Count("Stored position belongs to another database");
        Serving serving = StartFirst();
        const int nFrom = m_nNext;
        const int nLast = CommitNext(1);
        ExpectExactly(*serving.client, nFrom, nLast);
        EXPECT_EQ(Count("Stored position belongs to another database"), nIgnored + 1) << stored << Log();
        for (int id = nOldFrom; id <= nOldLast; ++id) {
            EXPECT_EQ(Count("query result : ID = " + std::to_string(id) + ","), 0u) << Log();
        }
        EXPECT_EQ(serving.relay->Terminate(5s), 0);
        EXPECT_EQ(StoredPosition(), nLast);
        EXPECT_EQ(ReadText(m_dir.path() / kStateFile).find("database=sqlite:"), at);
    }
}

// A backlog above resume_limit rows is cut to its last rows, and the cut is logged; a backlog of
// exactly the limit is sent whole.
TEST_F(Resume, ABacklogAboveTheLimitIsCutToItsLastRowsAndLogged)
{
    int nStopped = RunFirst();
    for (const int nLimit : {3, 8}) {
        ASSERT_TRUE(profile::WriteString("database", "resume_limit", std::to_string(nLimit)));
        const int nLast = CommitNext(8);
        const int nFrom = nLast - nLimit + 1;
        const std::string logged =
            nLimit == 8 ? "Resuming after row " + std::to_string(nStopped) + "\n"
                        : "Resume: 5 rows after row " + std::to_string(nStopped) +
                              " skipped, the last 3 are sent (resume_limit): resuming after row " +
                              std::to_string(nFrom - 1) + "\n";
        Serving serving = Start();
        ExpectExactly(*serving.client, nFrom, nLast);
        EXPECT_EQ(Count(logged), 1u) << logged << Log();
        EXPECT_EQ(serving.relay->Terminate(5s), 0);
        EXPECT_EQ(StoredPosition(), nLast);
        nStopped = nLast;
    }
}

// The database was reset or restored from an older copy: a stored position above its highest id is
// logged and replaced by a fresh probe.
TEST_F(Resume, APositionAboveTheHighestIdIsLoggedAndProbedAfresh)
{
    const int nStopped = RunFirst();
    const std::string own = ReadText(m_dir.path() / kStateFile);
    StoreText(std::regex_replace(own, std::regex("position=\\d+"), "position=1000"));
    Serving serving = StartFirst();
    const int nFrom = m_nNext;
    const int nLast = CommitNext(1);
    ExpectExactly(*serving.client, nFrom, nLast);
    // The probe finds the punches committed so far, the first of StartFirst's among them perhaps.
    const std::regex logged("Stored position 1000 is above the database's highest id (\\d+) "
                            "\\(reset or restored\\?\\): starting from the highest id\n");
    std::smatch match;
    const std::string log = Log();
    ASSERT_TRUE(std::regex_search(log, match, logged)) << log;
    EXPECT_GE(std::stoi(match[1]), nStopped);
    EXPECT_LT(std::stoi(match[1]), nFrom);
    EXPECT_EQ(serving.relay->Terminate(5s), 0);
    EXPECT_EQ(StoredPosition(), nLast);
}

// A state file that cannot be written (here a folder of its name) is logged once, however often
// the position moves, and the relay serves on.
TEST_F(Resume, AnUnwritableStateFileIsLoggedOnceAndServingGoesOn)
{
    fs::create_directory(m_dir.path() / kStateFile);
    Serving serving = StartFirst();
    ASSERT_TRUE(testkit::WaitUntil([&] { return Count("Cannot write the state file") == 1; }, 5s)) << Log();
    for (int i = 0; i < 3; ++i) {
        const int nId = CommitNext(1);
        ExpectExactly(*serving.client, nId, nId);
    }
    EXPECT_EQ(serving.relay->Terminate(5s), 0);
    EXPECT_EQ(Count("Cannot write the state file ./Relayvane.state: Is a directory (further failures not logged)"), 1u)
        << Log();
    EXPECT_TRUE(fs::is_directory(m_dir.path() / kStateFile));
}

// Without the key the relay neither reads nor writes a state file: every Run probes afresh.
TEST_F(Resume, WithoutTheKeyEveryRunProbesAfreshAndNoStateFileIsMade)
{
    for (const char* value : {"", "0"}) {
        ASSERT_TRUE(profile::WriteString("database", "resume", value));
        Serving first = StartFirst();
        EXPECT_EQ(first.relay->Terminate(5s), 0);
        CommitNext(3);  // committed while stopped: never sent
        Serving second = StartFirst();
        const int nId = CommitNext(1);
        ExpectExactly(*second.client, nId, nId);
        EXPECT_EQ(second.relay->Terminate(5s), 0);
        EXPECT_FALSE(fs::exists(m_dir.path() / kStateFile)) << "resume=" << value;
        EXPECT_EQ(Count("Resum"), 0u) << Log();
        EXPECT_EQ(Count("state file"), 0u) << Log();
    }
}

} // namespace
