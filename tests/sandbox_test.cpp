// The packaged service under its unit's sandbox, stood in for by bubblewrap (systemd is not
// process 1 here): the real relay relays a punch end to end with the system read-only, a private
// /tmp, no home folders and only the unit's writable folders, and a database outside its state
// folder is reachable as a drop-in says.

#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/MqttKit.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"
#include "tests/UnitSandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kStateFolder = "/var/lib/relayvane";
const testkit::Device kDevice{3, 1, "Gate", "10.1.2.3"};

// Whether a folder the sandbox shows the relay holds nothing of the host's but the way to the
// program itself, which the sandbox binds when the build lies in that folder.
bool HoldsOnlyTheProgram(const fs::path& procRoot, const fs::path& folder)
{
    const std::string program = RELAYVANE_BINARY;
    for (const auto& entry : fs::directory_iterator(procRoot / folder.relative_path())) {
        if (!program.starts_with((folder / entry.path().filename()).string() + "/")) {
            return false;
        }
    }
    return true;
}
const testkit::Employee kEmployee{77, "Guest"};

class SandboxTest : public ::testing::Test {
protected:
    // The site folder stands in for the host's folders that the unit binds (site/var/lib/relayvane
    // for /var/lib/relayvane).
    fs::path Site(const fs::path& path) const { return m_dir.path() / "site" / path.relative_path(); }

    // The service's settings file, routing the test device to a free port and watching dbname.
    void WriteSettings(const std::string& dbname)
    {
        fs::create_directories(Site(kStateFolder));
        m_port = testkit::FreePort();
        std::ofstream(Site(kStateFolder / "Relayvane.ini"))
            << "[network]\ncount=1\nCONTROLID0=" << kDevice.machineId << "\nDOORID0=" << kDevice.doorId
            << "\nLISTEN_PORT0=" << m_port << "\n[database]\ndbtype=1\ndbname=" << dbname
            << "\nscan_interval=1\n";
    }

    // The attendance database at a path of the sandbox, its file in the site folder.
    void MakeDatabase(const fs::path& path, const std::string& journalMode)
    {
        fs::create_directories(Site(path.parent_path()));
        m_db = std::make_unique<testkit::AttendanceDb>(Site(path));
        m_db->Execute("pragma journal_mode=" + journalMode);
        m_db->CreateTables();
        m_db->AddDevice(kDevice);
        m_db->AddEmployee(kEmployee);
    }

    // The relay as the unit's service, with drop-ins (the text of each) after the unit.
    std::unique_ptr<testkit::RelayChild> StartService(const std::vector<std::string>& dropIns = {})
    {
        std::vector<fs::path> files{RELAYVANE_UNIT};
        fs::create_directories(m_dir.path() / "relayvane.service.d");
        std::vector<std::string> texts = dropIns;
#if defined(__SANITIZE_ADDRESS__)
        // LeakSanitizer stops the relay's threads with ptrace when it exits, which the unit's
        // system-call filter refuses: a build of the tests' own, not a setting of the service.
        texts.insert(texts.begin(), "[Service]\nSystemCallFilter=ptrace\n");
#endif
        for (const std::string& text : texts) {
            files.push_back(m_dir.path() / "relayvane.service.d" / (std::to_string(files.size()) + ".conf"));
            std::ofstream(files.back()) << text;
        }
        const testkit::ServiceUnit unit(files);
        // The unit's program and options, the built program standing in for the installed one.
        EXPECT_EQ(unit.Value("ExecStart"), "/usr/bin/relayvane --headless");
        return std::make_unique<testkit::RelayChild>(RELAYVANE_BINARY, m_dir.path(), std::nullopt,
                                                     testkit::SandboxCommand(unit, Site("/"), RELAYVANE_BINARY));
    }

    // Punches until one reaches the client (a punch committed before the relay's first look at the
    // database counts as old) and returns whether what arrived is exactly the line of a punch.
    bool PunchReachesClient(testkit::Client& client)
    {
        std::vector<std::string> lines;
        std::string received;
        const auto deadline = Clock::now() + 20s;
        for (int id = 101; received.empty() && Clock::now() < deadline; ++id) {
            const testkit::Punch punch{id, kDevice.machineId, kEmployee.enrollId};
            m_db->AddPunches({punch});
            lines.push_back(m_db->LineFor(punch));
            received = client.ReadExactly(lines.back().size(), 2s);
        }
        return std::find(lines.begin(), lines.end(), received) != lines.end();
    }

    testkit::ScopedWorkDir m_dir;
    std::unique_ptr<testkit::AttendanceDb> m_db;
    int m_port = 0;
};

// The nice values of a process's threads.
std::vector<int> ThreadNiceValues(pid_t pid)
{
    std::vector<int> values;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // After the name in parentheses: state, then the fields from ppid on; nice is field 19.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {
        }
        values.push_back(std::stoi(field));
    }
    return values;
}

// The service publishing into a broker of the test's own.
class SandboxPublisherTest : public SandboxTest {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir.path() / "broker");
        m_broker = std::make_unique<testkit::MosquittoBroker>(m_dir.path() / "broker");
        WriteSettings("attendance.db");
        std::ofstream(Site(kStateFolder / "Relayvane.ini"), std::ios::app) << "[mqtt]\nurl=" << m_broker->Url() << "\n";
        MakeDatabase(kStateFolder / "attendance.db", "wal");
    }

    std::unique_ptr<testkit::MosquittoBroker> m_broker;
};

// The unit's system-call filter leaves the MQTT publisher free to lower its own thread's priority,
// as it does outside the service.
TEST_F(SandboxPublisherTest, ThePublisherThreadRunsAtItsLowPriority)
{
    const auto relay = StartService();
    ASSERT_TRUE(relay->WaitForLines("MQTT connected to", 1, 20s)) << relay->Log();
    const std::vector<int> nices = ThreadNiceValues(relay->Pid());
    EXPECT_NE(std::find(nices.begin(), nices.end(), 19), nices.end()) << testing::PrintToString(nices);
    EXPECT_EQ(relay->CountLines("MQTT publisher runs at normal priority"), 0u) << relay->Log();
}

// Where a drop-in forbids it, the publisher says once that it runs at normal priority, however
// often a reload starts it again (each reload here names another topic, which takes a new one).
TEST_F(SandboxPublisherTest, APriorityThatCannotBeLoweredIsLoggedOnce)
{
    const auto relay = StartService({"[Service]\nSystemCallFilter=~setpriority\n"});
    for (std::size_t runs = 1; runs <= 3; ++runs) {
        ASSERT_TRUE(relay->WaitForLines("MQTT connected to", runs, 20s)) << relay->Log();
        if (runs < 3) {
            profile::WriteString("mqtt", "topic", "run" + std::to_string(runs) + "/%d/%d",
                                 Site(kStateFolder / "Relayvane.ini"));
            ::kill(relay->Pid(), SIGHUP);
        }
    }
    EXPECT_EQ(relay->CountLines("MQTT publisher runs at normal priority, it cannot be lowered: Operation not permitted"),
              1u)
        << relay->Log();
    const std::vector<int> nices = ThreadNiceValues(relay->Pid());
    EXPECT_EQ(std::find(nices.begin(), nices.end(), 19), nices.end()) << testing::PrintToString(nices);
}

TEST_F(SandboxTest, RelaysAPunchEndToEndWithOnlyItsStateFolderWritable)
{
    WriteSettings("attendance.db");
    MakeDatabase(kStateFolder / "attendance.db", "wal");
    const auto relay = StartService();
    ASSERT_TRUE(relay->WaitForLines("connect to database successed", 1, 10s)) << relay->Log();
    ASSERT_TRUE(relay->WaitForLines("Port " + std::to_string(m_port) + " listen successed", 1, 10s)) << relay->Log();
    testkit::Client client = testkit::ConnectWithin(m_port);
    EXPECT_TRUE(PunchReachesClient(client)) << relay->Log();

    // What the relay sees is the unit's sandbox: its folder, a read-only system, an empty private
    // /tmp (this test's own folder lies in the host's), no home folders, no privileges.
    const fs::path proc = "/proc/" + std::to_string(relay->Pid());
    EXPECT_EQ(fs::read_symlink(proc / "cwd"), kStateFolder);
    EXPECT_TRUE(HoldsOnlyTheProgram(proc / "root", "/tmp"));
    EXPECT_TRUE(HoldsOnlyTheProgram(proc / "root", "/home"));
    for (const fs::path& folder : {fs::path("usr"), fs::path("etc"), fs::path("var/lib")}) {
        const fs::path file = proc / "root" / folder / "relayvane-sandbox-probe";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_TRUE(fd < 0 && errno == EROFS) << file;
        if (fd >= 0) {
            ::close(fd);
            fs::remove(file);
        }
    }
    std::ifstream status(proc / "status");
    const std::string text{std::istreambuf_iterator<char>(status), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("NoNewPrivs:\t1"), std::string::npos) << text;
    EXPECT_NE(text.find("CapEff:\t0000000000000000"), std::string::npos) << text;
    EXPECT_EQ(relay->Terminate(5s), 0);
}

// A database outside the state folder, reached as docs/operations.md says: its folder named in a drop-in.
struct OutsideCase {
    const char* name;
    const char* dropIn;
    const char* database;
    const char* journalMode;
};

void PrintTo(const OutsideCase& c, std::ostream* out) { *out << c.name; }

class SandboxOutsideTest : public SandboxTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(SandboxOutsideTest, DatabaseInTheFolderOfADropIn)
{
    const OutsideCase& c = GetParam();
    WriteSettings(c.database);
    MakeDatabase(c.database, c.journalMode);
    const auto relay = StartService({c.dropIn});
    ASSERT_TRUE(relay->WaitForLines("connect to database successed", 1, 10s)) << relay->Log();
    ASSERT_TRUE(relay->WaitForLines("Port " + std::to_string(m_port) + " listen successed", 1, 10s)) << relay->Log();
    testkit::Client client = testkit::ConnectWithin(m_port);
    EXPECT_TRUE(PunchReachesClient(client)) << relay->Log();
    EXPECT_EQ(relay->Terminate(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DropIns, SandboxOutsideTest,
    ::testing::Values(OutsideCase{"WalInReadWritePaths", "[Service]\nReadWritePaths=/srv/access\n",
                                  "/srv/access/attendance.db", "wal"},
                      OutsideCase{"RollbackJournalInReadOnlyPaths", "[Service]\nReadOnlyPaths=/srv/access\n",
                                  "/srv/access/attendance.db", "delete"},
                      OutsideCase{"HomeFolderBoundReadOnly", "[Service]\nProtectHome=tmpfs\nBindReadOnlyPaths=/home/site\n",
                                  "/home/site/attendance.db", "delete"}),
    [](const ::testing::TestParamInfo<OutsideCase>& info) { return std::string(info.param.name); });

// A database in WAL mode in a read-only folder: SQLite reads it only while its writer holds it
// open (its -shm file then exists); otherwise every look fails, in the log.
TEST_F(SandboxTest, ReadOnlyWalDatabaseFailsVisiblyWhileNoWriterHoldsItOpen)
{
    const fs::path database = "/srv/access/attendance.db";
    WriteSettings(database.string());
    MakeDatabase(database, "wal");
    m_db.reset();
    ASSERT_FALSE(fs::exists(Site("/srv/access/attendance.db-shm")));
    const auto relay = StartService({"[Service]\nReadOnlyPaths=/srv/access\n"});
    ASSERT_TRUE(relay->WaitForLines("Port " + std::to_string(m_port) + " listen successed", 1, 10s)) << relay->Log();
    testkit::Client client = testkit::ConnectWithin(m_port);
    EXPECT_TRUE(relay->WaitForLines("Scan Thread execute sql error:unable to open database file", 2, 10s))
        << relay->Log();

    // The writer back: its first write creates the -shm file. A new connection knows only the rows
    // it adds, so the device and the employee are written again.
    m_db = std::make_unique<testkit::AttendanceDb>(Site(database));
    m_db->Execute("delete from DeviceMaster; delete from EmployeeMaster");
    m_db->AddDevice(kDevice);
    m_db->AddEmployee(kEmployee);
    EXPECT_TRUE(PunchReachesClient(client)) << relay->Log();
    EXPECT_EQ(relay->Terminate(5s), 0);
}

} // namespace
