#include "app/RunController.h"
#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Routes = std::vector<std::pair<std::string, int>>;

const std::string kFile = "Relayvane.ini";

Routes ReadRoutes()
{
    const RouteTable table = ReadRouteTable();
    return Routes(table.begin(), table.end());
}

// ---- Route table -----------------------------------------------------------------------------

TEST(RouteTable, BuiltFromTheNetworkSectionAsWritten)
{
    struct RouteCase {
        const char* what;
        std::string network;  // the network section's lines
        Routes expected;      // in iteration order
    };
    const RouteCase cases[] = {
        {"no count", "", {}},
        {"count 0", "count=0\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n", {}},
        {"negative count", "count=-3\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n", {}},
        {"count 2, entry 1 missing", "count=2\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n",
         {{"-1_-1", -1}, {"1_1", 5000}}},
        {"single keys missing", "count=1\nDOORID0=4\n", {{"-1_4", -1}}},
        {"keys as written", "count=3\nCONTROLID0=007\nDOORID0=1\nLISTEN_PORT0=1\n"
                            "CONTROLID1= 12 \nDOORID1=x\nLISTEN_PORT1=2\nCONTROLID2=\nDOORID2=\nLISTEN_PORT2=3\n",
         {{"007_1", 1}, {"12_x", 2}, {"_", 3}}},
        {"keys compare as bytes", "count=3\nCONTROLID0=2\nDOORID0=1\nLISTEN_PORT0=1\n"
                                  "CONTROLID1=10\nDOORID1=1\nLISTEN_PORT1=2\nCONTROLID2=1\nDOORID2=1\nLISTEN_PORT2=3\n",
         {{"10_1", 2}, {"1_1", 3}, {"2_1", 1}}},
        {"equal keys keep the entries' order",
         "count=3\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5001\nCONTROLID1=1\nDOORID1=1\nLISTEN_PORT1=5000\n"
         "CONTROLID2=1\nDOORID2=1\nLISTEN_PORT2=5001\n",
         {{"1_1", 5001}, {"1_1", 5000}, {"1_1", 5001}}},
        {"ports by decimal reading",
         "count=5\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=8000abc\nCONTROLID1=1\nDOORID1=2\nLISTEN_PORT1=  70000\n"
         "CONTROLID2=1\nDOORID2=3\nLISTEN_PORT2=abc\nCONTROLID3=1\nDOORID3=4\nLISTEN_PORT3=-1\n"
         "CONTROLID4=1\nDOORID4=5\nLISTEN_PORT4=\n",
         {{"1_1", 8000}, {"1_2", 70000}, {"1_3", 0}, {"1_4", -1}, {"1_5", 0}}},
        {"entries beyond count are left", "count=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n"
                                          "CONTROLID1=2\nDOORID1=2\nLISTEN_PORT1=5001\n",
         {{"1_1", 5000}}},
    };
    for (const RouteCase& c : cases) {
        testkit::ScopedWorkDir dir;
        dir.WriteFile(kFile, "[network]\n" + c.network);
        EXPECT_EQ(ReadRoutes(), c.expected) << c.what;
    }
    testkit::ScopedWorkDir noFile;
    EXPECT_TRUE(ReadRoutes().empty());
}

// ---- Run and Stop ----------------------------------------------------------------------------

class RunControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_db.CreateTables();
        m_db.AddDevice({1, 1, "Gate", "10.1.2.3"});
        m_db.AddEmployee({77, "Guest"});
        m_controller.SetStateObserver([this](bool running) { m_states.push_back(running); });
    }

    // Settings for a scanner on the attendance database, one route 1_1 to port.
    void WriteSettings(int port, const std::string& dbType = "1")
    {
        m_dir.WriteFile(kFile, "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" + std::to_string(port) +
                                   "\n[database]\ndbtype=" + dbType + "\ndbname=attendance.db\nscan_interval=1\n");
    }

    // Runs with settings for port; the data path must come up.
    void RunOn(int port)
    {
        WriteSettings(port);
        m_controller.Run();
        ASSERT_TRUE(m_controller.IsRunning());
        EXPECT_TRUE(m_log.WaitForLine("connect to database successed"));
    }

    testkit::ScopedWorkDir m_dir;
    testkit::AttendanceDb m_db{m_dir.path() / "attendance.db"};
    testkit::RecordingLog m_log;
    std::vector<bool> m_states;
    CRunController m_controller{&m_log};
};

TEST_F(RunControl, WithoutSettingsFileFallsBackToStopped)
{
    CRunController& controller = m_controller;
    controller.Run();
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(m_log.Lines(), (std::vector<std::string>{"Net configuration is empty",
                                                       "Configuration of database cannot be empty",
                                                       "Stoping TCP server", "TCP server stop succeed"}));
    EXPECT_EQ(m_states, (std::vector<bool>{true, false}));
    controller.Stop();  // already stopped: nothing happens
    EXPECT_EQ(m_log.Lines().size(), 4u);
}

TEST_F(RunControl, RunServesUntilStop)
{
    const int port = testkit::FreePort();
    RunOn(port);
    CRunController& controller = m_controller;
    EXPECT_TRUE(m_log.WaitForLine("Port " + std::to_string(port) + " listen successed"));
    EXPECT_TRUE(testkit::Connects(port));
    // The accept completes on the network thread; let it be logged before Stop starts.
    EXPECT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.1", 10s, true));

    const std::size_t linesWhileRunning = m_log.Count("Port ");
    controller.Run();  // already running: ignored
    EXPECT_EQ(m_log.Count("Port "), linesWhileRunning);

    controller.Stop();
    EXPECT_FALSE(controller.IsRunning());
    const std::vector<std::string> lines = m_log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Stoping TCP server");
    EXPECT_EQ(lines.back(), "TCP server stop succeed");
    EXPECT_FALSE(testkit::Connects(port));
    EXPECT_EQ(m_states, (std::vector<bool>{true, false}));
}

TEST_F(RunControl, RunWiresTheScannerToTheServer)
{
    const int port = testkit::FreePort();
    RunOn(port);
    testkit::Client client(port);
    ASSERT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.1", 10s, true));

    // Punches written before the scanner's first look are taken as seen, so keep writing until
    // one arrives.
    std::string received;
    std::string expected;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int id = 1; received.empty() && std::chrono::steady_clock::now() < deadline; ++id) {
        const testkit::Punch punch{id, 1, 77};
        m_db.AddPunches({punch});
        expected = m_db.LineFor(punch);
        received = client.ReadFor(1500ms);
    }
    EXPECT_EQ(received, expected);
}

TEST_F(RunControl, NextRunReadsTheChangedSettings)
{
    const int firstPort = testkit::FreePort();
    RunOn(firstPort);
    CRunController& controller = m_controller;
    controller.Stop();

    const int secondPort = testkit::FreePort();
    ASSERT_TRUE(profile::WriteString("network", "LISTEN_PORT0", std::to_string(secondPort)));
    controller.Run();
    ASSERT_TRUE(controller.IsRunning());
    EXPECT_TRUE(m_log.WaitForLine("Port " + std::to_string(secondPort) + " listen successed"));
    EXPECT_TRUE(testkit::Connects(secondPort));
    EXPECT_FALSE(testkit::Connects(firstPort));
    EXPECT_EQ(m_states, (std::vector<bool>{true, false, true}));
}

TEST_F(RunControl, DatabaseKindSelectsTheScanner)
{
    struct KindCase {
        std::string dbType;
        bool sqlite;
    };
    for (const KindCase& c : {KindCase{"1", true}, KindCase{"2", true}, KindCase{"-1", true},
                              KindCase{"0", false}, KindCase{"", false}}) {
        testkit::RecordingLog log;
        CRunController controller(&log);
        WriteSettings(testkit::FreePort(), c.dbType);
        controller.Run();
        EXPECT_EQ(controller.IsRunning(), c.sqlite) << "dbtype " << c.dbType;
        if (c.sqlite) {
            EXPECT_TRUE(log.WaitForLine("connect to database successed")) << "dbtype " << c.dbType;
        } else {
            // The SQL Server scanner cannot open a SQLite file name as its connection.
            EXPECT_EQ(log.Count("Failed to connect database:"), 1u) << "dbtype " << c.dbType;
            EXPECT_EQ(log.Lines().back(), "TCP server stop succeed");
        }
    }
}

TEST_F(RunControl, DestructionStopsWithoutTellingTheObserver)
{
    const int port = testkit::FreePort();
    WriteSettings(port);
    {
        CRunController controller(&m_log);
        controller.SetStateObserver([this](bool running) { m_states.push_back(running); });
        controller.Run();
        ASSERT_TRUE(controller.IsRunning());
        ASSERT_TRUE(testkit::Connects(port));
    }
    EXPECT_FALSE(testkit::Connects(port));
    EXPECT_EQ(m_log.Lines().back(), "TCP server stop succeed");
    EXPECT_EQ(m_states, (std::vector<bool>{true}));
}

} // namespace
