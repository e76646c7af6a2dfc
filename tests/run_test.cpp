#include "app/RunController.h"
#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/TestKit.h"
#include "tests/TlsKit.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Routes = std::vector<std::pair<std::string, int>>;

const std::string kFile = "Relayvane.ini";

// A settings file that hands each reader the next of its texts, the last one from then on: the
// order in which keys are read shows in the values they get. A named pipe, so that every read
// of the file is one open and one text: POSIX alone has a pipe at a file's path.
#if !defined(_WIN32)
class ScriptedSettingsFile {
public:
    ScriptedSettingsFile(const std::filesystem::path& path, std::vector<std::string> texts) : m_texts(std::move(texts))
    {
        if (::mkfifo(path.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        m_path = std::filesystem::canonical(path);
        m_thread = std::thread([this] { Serve(); });
    }

    ~ScriptedSettingsFile()
    {
        m_stop = true;
        // A writer waiting for a reader is let go by one that comes and leaves at once.
        testkit::WaitUntil([this] {
            ::close(::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            return m_done.load();
        });
        m_thread.join();
    }

    ScriptedSettingsFile(const ScriptedSettingsFile&) = delete;
    ScriptedSettingsFile& operator=(const ScriptedSettingsFile&) = delete;

private:
    // Whether a descriptor of this process (where the settings are read) has the pipe open.
    bool OpenHere() const
    {
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
             it.increment(error)) {
            std::error_code unreadable;
            if (std::filesystem::read_symlink(it->path(), unreadable) == m_path) {
                return true;
            }
        }
        return false;
    }

    void Serve()
    {
        // Should a text still meet no reader, the write fails and the test with it, not the
        // whole test program.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        for (std::size_t i = 0; !m_stop; i = std::min(i + 1, m_texts.size() - 1)) {
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
            if (fd < 0) {
                break;
            }
            // The open returns once a reader is inside its own open, before that reader's
            // descriptor exists. Seeing the descriptor first is what makes "no descriptor"
            // below mean "the reader has closed": without it the next text could meet a reader
            // that already took the end of this one and left, and the write would raise SIGPIPE.
            const bool readerHere = testkit::WaitUntil([this] { return m_stop || OpenHere(); });
            const bool written = readerHere && !m_stop &&
                                 ::write(fd, m_texts[i].data(), m_texts[i].size()) ==
                                     static_cast<ssize_t>(m_texts[i].size());
            ::close(fd);
            // The reader sees the text end once it has read it. The next text is for the next
            // reader, so this one must have closed the pipe before the next writer opens it.
            if (!written || !testkit::WaitUntil([this] { return m_stop || !OpenHere(); })) {
                break;
            }
        }
        m_done = true;
    }

    std::filesystem::path m_path;
    std::vector<std::string> m_texts;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
#endif

Routes ReadRoutes()
{
    const RouteTable table = ReadRouteTable(profile::GetInt("network", "count", 0));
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

// A reload keeps the run and its server; one to a database that cannot be opened fails as a Run
// would: the scanner's reason, then the server's stop, and stopped.
TEST_F(RunControl, ReloadToADatabaseThatCannotOpenStops)
{
    const int port = testkit::FreePort();
    RunOn(port);
    testkit::Client client(port);
    ASSERT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.1, port = " + std::to_string(client.LocalPort())));
    m_controller.Reload();
    EXPECT_TRUE(m_controller.IsRunning());
    EXPECT_TRUE(m_log.WaitForLine("Reload applied: nothing"));
    EXPECT_EQ(m_states, (std::vector<bool>{true}));

    const std::size_t before = m_log.Lines().size();
    ASSERT_TRUE(profile::WriteString("database", "dbname", ""));
    m_controller.Reload();
    EXPECT_FALSE(m_controller.IsRunning());
    const std::vector<std::string> lines = m_log.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              (std::vector<std::string>{"Reload applied: database; database scanned afresh",
                                        "Configuration of database cannot be empty", "Stoping TCP server",
                                        "TCP server stop succeed"}));
    EXPECT_EQ(m_states, (std::vector<bool>{true, false}));
    EXPECT_TRUE(client.ReadUntilClosed().has_value());

    // Stopped: a reload runs.
    ASSERT_TRUE(profile::WriteString("database", "dbname", "attendance.db"));
    m_controller.Reload();
    EXPECT_TRUE(m_controller.IsRunning());
}

#if !defined(_WIN32)
// The MQTT client library's writes to a broker that has gone raise SIGPIPE: a program that left it
// at its default (the desktop program) would end. Starting a publisher ignores it for the process.
// The Stop right after the Run abandons the first connect attempt under way, which this program's
// end then waits for: OpenSSL's own teardown at exit must not pull its state from under it.
TEST_F(RunControl, PublishingKeepsSigpipeFromEndingTheProgram)
{
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &saved), 0);
    const int port = testkit::FreePort();
    WriteSettings(port);
    ASSERT_TRUE(profile::WriteString("mqtt", "url", "mqtts://127.0.0.1:" + std::to_string(testkit::FreePort())));
    m_controller.Run();
    ASSERT_TRUE(m_controller.IsRunning());
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    m_controller.Stop();
    ::sigaction(SIGPIPE, &saved, nullptr);
}
#endif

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

// The desktop's Stop, then Run, which reads the bind and allow lists anew, each whole.
TEST_F(RunControl, NextRunReadsTheChangedBindAndAllowLists)
{
    const int port = testkit::FreePort();
    WriteSettings(port);
    ASSERT_TRUE(profile::WriteString("network", "allow", "127.0.0.2"));
    m_controller.Run();
    ASSERT_TRUE(m_log.WaitForLine("Port " + std::to_string(port) + " listen successed"));
    testkit::Client refused(port);
    EXPECT_TRUE(m_log.WaitForLine("client ip = 127.0.0.1, port = " + std::to_string(refused.LocalPort()) + " refused"));
    EXPECT_EQ(refused.ReadUntilClosed(), "");
    m_controller.Stop();

    // Longer than other text values may be: a list cut short would lose its last entry.
    std::string allow;
    for (int i = 0; i < 40; ++i) {
        allow += "10.0." + std::to_string(i) + ".0/24, ";
    }
    allow += "127.0.0.0/8";
    ASSERT_GT(allow.size(), profile::kTextBufferSize);
    ASSERT_TRUE(profile::WriteString("network", "allow", allow));
    ASSERT_TRUE(profile::WriteString("network", "bind", "127.0.0.3"));
    m_controller.Run();
    ASSERT_TRUE(m_controller.IsRunning());
    EXPECT_FALSE(testkit::Connects(port));  // 127.0.0.1 is no longer bound
    testkit::Client admitted("127.0.0.3", port);
    EXPECT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.1, port = " + std::to_string(admitted.LocalPort())));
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

#if !defined(_WIN32)
TEST_F(RunControl, ReadsTheRouteCountBeforeTheDatabaseKind)
{
    const int port = testkit::FreePort();
    const std::string routes =
        "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" + std::to_string(port) + "\n";
    // Read in the right order, the count comes from the first text and the kind from the second:
    // one route and the attendance database. In the other order: no route and SQL Server.
    ScriptedSettingsFile file(m_dir.path() / kFile,
                              {routes + "[database]\ndbtype=0\n", "[network]\ncount=0\n[database]\ndbtype=1\n",
                               routes + "[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=1\n"});
    m_controller.Run();
    ASSERT_TRUE(m_controller.IsRunning());
    EXPECT_TRUE(m_log.WaitForLine("connect to database successed"));
    EXPECT_TRUE(testkit::Connects(port));
    m_controller.Stop();
}
#endif

TEST_F(RunControl, ManyPasswordKeysStillLogTheFailedConnectionWithoutThem)
{
#if !defined(RELAYVANE_WITH_ODBC)
    GTEST_SKIP() << "built without ODBC";
#endif
    // The driver's reason holds "a", which every "*" key used to multiply.
    std::string dbname = "Provider=SQLOLEDB.1;User ID=relay;Data Source=127.0.0.1,1;Password=a";
    for (int i = 0; i < 21; ++i) {
        dbname += ";Password=*";
    }
    m_dir.WriteFile(kFile, "[database]\ndbtype=0\ndbname=" + dbname + "\n");
    m_controller.Run();
    EXPECT_FALSE(m_controller.IsRunning());
    const std::string failed = "Failed to connect database:";
    ASSERT_EQ(m_log.Count(failed), 1u);
    for (const std::string& line : m_log.Lines()) {
        if (line.starts_with(failed)) {
            const std::string reason = line.substr(failed.size());
            EXPECT_NE(reason.find("***"), std::string::npos) << reason;
            EXPECT_EQ(reason.find('a'), std::string::npos) << reason;
        }
    }
}

// The tls section: ports listed with blanks around them, files beside the settings file.
TEST_F(RunControl, TlsSectionSecuresItsPortsWithFilesBesideTheSettingsFile)
{
    const testkit::TestCa ca(m_dir.path() / "tls", "site");
    const testkit::TestCa::Issued consumer = ca.IssueClient("consumer");
    const testkit::TestCa::Issued revoked = ca.IssueClient("revoked");
    ca.WriteCrl(m_dir.path() / "tls" / "site.crl", {revoked.certFile});
    const int tlsPort = testkit::FreePort();
    int plainPort = testkit::FreePort();
    while (plainPort == tlsPort) {
        plainPort = testkit::FreePort();
    }
    m_dir.WriteFile(kFile, "[network]\ncount=2\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" + std::to_string(tlsPort) +
                               "\nCONTROLID1=1\nDOORID1=1\nLISTEN_PORT1=" + std::to_string(plainPort) +
                               "\n[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=1\n"
                               "[tls]\nports= , " + std::to_string(tlsPort) +
                               " ,\ncert=tls/site-server.crt\nkey=tls/site-server.key\nca=tls/site.crt\n"
                               "crl=tls/site.crl\n");
    m_controller.Run();
    ASSERT_TRUE(m_controller.IsRunning());

    testkit::TlsClientOptions options;
    options.ca = ca.caFile;
    options.cert = consumer.certFile;
    options.key = consumer.keyFile;
    testkit::TlsClient secure(tlsPort, options);
    EXPECT_TRUE(secure.Handshake());
    EXPECT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.1, port = " + std::to_string(secure.LocalPort())));
    // The CA is required: a client without a certificate is refused.
    testkit::TlsClientOptions noCertificate;
    noCertificate.ca = ca.caFile;
    testkit::TlsClient anonymous(tlsPort, noCertificate);
    anonymous.Handshake();
    EXPECT_TRUE(m_log.WaitForLine("client ip = 127.0.0.1, port = " + std::to_string(anonymous.LocalPort()) +
                                  " refused (peer did not return a certificate)"));
    // So is one whose certificate the CRL names.
    testkit::TlsClientOptions revokedOptions = options;
    revokedOptions.cert = revoked.certFile;
    revokedOptions.key = revoked.keyFile;
    testkit::TlsClient withdrawn(tlsPort, revokedOptions);
    withdrawn.Handshake();
    EXPECT_TRUE(m_log.WaitForLine("client ip = 127.0.0.1, port = " + std::to_string(withdrawn.LocalPort()) +
                                  " refused (certificate revoked)"));
    // The other port stays plain.
    testkit::Client plain(plainPort);
    EXPECT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.1, port = " + std::to_string(plain.LocalPort())));
    m_controller.Stop();
}

TEST_F(RunControl, TlsPortsEntryOfNoRouteFailsRunNamingItAndOpensNoPort)
{
    const int port = testkit::FreePort();
    WriteSettings(port);
    const testkit::TestCa ca(m_dir.path() / "tls", "site");
    m_dir.WriteFile(kFile, m_dir.ReadFile(kFile) + "[tls]\nports=" + std::to_string(port) +
                               ", 544O\ncert=tls/site-server.crt\nkey=tls/site-server.key\n");
    m_controller.Run();
    EXPECT_FALSE(m_controller.IsRunning());
    EXPECT_EQ(m_log.Count("TLS cannot start, no port opened: the ports entry 544O matches no route's port"), 1u);
    EXPECT_FALSE(testkit::Connects(port));
    EXPECT_EQ(m_states, (std::vector<bool>{true, false}));
}

TEST_F(RunControl, TlsCertificateThatCannotBeReadFailsRunAndOpensNoPort)
{
    const int port = testkit::FreePort();
    WriteSettings(port);
    m_dir.WriteFile(kFile, m_dir.ReadFile(kFile) + "[tls]\nports=" + std::to_string(port) +
                               "\ncert=tls/missing.crt\nkey=tls/missing.key\n");
    m_controller.Run();
    EXPECT_FALSE(m_controller.IsRunning());
    const std::string missing = (std::filesystem::path(".") / "tls" / "missing.crt").string();
    EXPECT_EQ(m_log.Count("TLS cannot start, no port opened: the certificate file " + missing + " cannot be read"), 1u)
        << testing::PrintToString(m_log.Lines());
    EXPECT_FALSE(testkit::Connects(port));
    EXPECT_EQ(m_states, (std::vector<bool>{true, false}));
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

namespace {

// The fan-out's sinks are fixed when it is made: it offers no way to change them, nor to put
// another fan-out in its place, under a scanner that sends through it from its own thread.
template <typename T>
concept ChangeableSinks = requires(T& fanOut, ILineSink* pSink) { fanOut.Add(pSink); } ||
                          requires(T& fanOut) { fanOut.Clear(); } || std::is_default_constructible_v<T> ||
                          std::is_copy_assignable_v<T> || std::is_move_assignable_v<T>;
static_assert(!ChangeableSinks<CLineFanOut>);

// Each line goes to every sink, whole, in the order the sinks were given.
TEST(LineFanOut, HandsEachLineToEverySinkInOrder)
{
    testkit::RecordingSink first;
    testkit::RecordingSink second;
    CLineFanOut fanOut({&first, &second});
    fanOut.Send(3, 1, "ab", 2);
    fanOut.Send(-1, 7, "", 0);
    const std::vector<testkit::SentLine> expected{{3, 1, "ab"}, {-1, 7, ""}};
    EXPECT_EQ(first.Lines(), expected);
    EXPECT_EQ(second.Lines(), expected);
}

} // namespace

// ---- What a reload changes -------------------------------------------------------------------

namespace {

TEST(SettingsChange, SaysWhichPartChanged)
{
    RelaySettings base;
    base.routes = {{"1_1", 5000}, {"1_2", 5001}};
    base.access = {"127.0.0.1", "10.0.0.0/8"};
    base.tls.ports = {{5001, "5001"}};
    base.tls.cert = "server.crt";
    base.mqtt.strUrl = "mqtt://127.0.0.1";
    base.nDbType = 1;
    base.strDbName = "attendance.db";
    base.nScanInterval = 5;

    struct ChangeCase {
        const char* what;
        void (*edit)(RelaySettings&);
        std::string expected;
    };
    const ChangeCase cases[] = {
        {"nothing", [](RelaySettings&) {}, "nothing"},
        {"a route's port", [](RelaySettings& s) { s.routes = {{"1_1", 5002}, {"1_2", 5001}}; }, "routes"},
        {"a route added with an equal key", [](RelaySettings& s) { s.routes.emplace("1_1", 5000); }, "routes"},
        {"bind", [](RelaySettings& s) { s.access.strBind = "::1"; }, "bind"},
        {"allow", [](RelaySettings& s) { s.access.strAllow = ""; }, "allow"},
        {"tls ports", [](RelaySettings& s) { s.tls.ports.clear(); }, "tls"},
        {"tls file", [](RelaySettings& s) { s.tls.key = "server.key"; }, "tls"},
        {"mqtt topic", [](RelaySettings& s) { s.mqtt.strTopic = "other/%d/%d"; }, "mqtt"},
        {"mqtt password", [](RelaySettings& s) { s.mqtt.strPassword = "x"; }, "mqtt"},
        {"dbname", [](RelaySettings& s) { s.strDbName = "./attendance.db"; }, "database"},
        {"dbtype to SQL Server", [](RelaySettings& s) { s.nDbType = 0; }, "database"},
        // Every kind but 0 is the SQLite scanner on the same file.
        {"dbtype 1 to 2", [](RelaySettings& s) { s.nDbType = 2; }, "nothing"},
        {"scan_interval", [](RelaySettings& s) { s.nScanInterval = 1; }, "scan_interval"},
        {"several, in a fixed order",
         [](RelaySettings& s) {
             s.nScanInterval = 1;
             s.access.strAllow = "";
             s.routes.clear();
         },
         "routes, allow, scan_interval"},
    };
    for (const ChangeCase& c : cases) {
        RelaySettings after = base;
        c.edit(after);
        const SettingsChange change = Compare(base, after);
        EXPECT_EQ(change.Text(), c.expected) << c.what;
        EXPECT_EQ(change.Any(), c.expected != "nothing") << c.what;
        const bool server = c.expected == "routes" || c.expected == "bind" || c.expected == "allow" ||
                            c.expected == "tls" || c.expected.starts_with("routes,");
        EXPECT_EQ(change.Server(), server) << c.what;
    }
}

TEST(SettingsChange, ReadOnceFromTheFile)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, "[network]\ncount=1\nCONTROLID0=3\nDOORID0=4\nLISTEN_PORT0=6000\nallow=127.0.0.1\n"
                         "[tls]\nports=6000\ncert=c.pem\n[database]\ndbtype=1\ndbname=a.db\nscan_interval=2\n");
    const RelaySettings read = ReadRelaySettings();
    EXPECT_EQ(read.routes, (RouteTable{{"3_4", 6000}}));
    EXPECT_EQ(read.access.strAllow, "127.0.0.1");
    EXPECT_EQ(read.tls.ports.size(), 1u);
    EXPECT_EQ(read.nDbType, 1);
    EXPECT_EQ(read.strDbName, "a.db");
    EXPECT_EQ(read.nScanInterval, 2);
    EXPECT_EQ(Compare(read, ReadRelaySettings()).Text(), "nothing");
}

} // namespace
