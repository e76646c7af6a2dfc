// The TCP server on real loopback sockets: listeners and their log lines, routed delivery,
// departing clients, the drop of a client that stopped reading, running out of descriptors, and
// the bind and allow lists (the whole of 127/8 is this machine, so clients can come from and
// listeners sit on other 127.x addresses).

#include "server/ServerStats.h"
#include "server/TCPServer.h"
#include "tests/SocketApi.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "tests/DeadPeerKit.h"

#include <sys/resource.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Client;
using testkit::RecordingLog;

std::string Listening(int port) { return "Port " + std::to_string(port) + " listen successed"; }
std::string ListenFailed(int port) { return "Port " + std::to_string(port) + " Listen failed, please check the port"; }
std::string NewClient(int clientPort) { return "new client, ip = 127.0.0.1, port = " + std::to_string(clientPort); }
std::string Departed(int clientPort)
{
    return "client ip = 127.0.0.1, port = " + std::to_string(clientPort) + " disconnected";
}
std::string WriteFailed(int clientPort)
{
    return "client ip = 127.0.0.1, port = " + std::to_string(clientPort) + " failed to send data, disconnected";
}

// Two distinct free ports, ascending.
std::pair<int, int> TwoFreePorts()
{
    int a = testkit::FreePort();
    int b = testkit::FreePort();
    while (b == a) {
        b = testkit::FreePort();
    }
    return {std::min(a, b), std::max(a, b)};
}

class ServerTest : public ::testing::Test {
protected:
    ~ServerTest() override
    {
        if (m_bRunning) {
            m_server.Stop();
        }
    }

    void Start(const RouteTable& routes, const NetworkAccess& access = {})
    {
        ASSERT_EQ(m_server.Start(routes, access), 1);
        m_bRunning = true;
    }

    void Stop()
    {
        ASSERT_EQ(m_server.Stop(), 1);
        m_bRunning = false;
    }

    // Starts with the one route 1_1 on a free port; returns the port.
    int StartOnFreePort()
    {
        const int port = testkit::FreePort();
        Start({{"1_1", port}});
        return port;
    }

    // Connects to the port and waits until the server has filed the client.
    Client Connect(int port)
    {
        Client client(port);
        EXPECT_TRUE(m_log.WaitForLine(NewClient(client.LocalPort()))) << "client on port " << port;
        return client;
    }

    std::vector<Client> ConnectMany(int port, int nClients)
    {
        std::vector<Client> clients;
        for (int i = 0; i < nClients; ++i) {
            clients.push_back(Connect(port));
        }
        return clients;
    }

    void Send(int nControlID, int nDoorID, const std::string& line)
    {
        m_server.Send(nControlID, nDoorID, line.data(), line.size());
    }

    RecordingLog m_log;
    CServerStats m_stats;  // before the server, which counts into it
    CTCPServer m_server{&m_log, &m_stats};
    bool m_bRunning = false;
};

TEST_F(ServerTest, EmptyRouteTableLogsOnlyThatAndStopsCleanly)
{
    Start({});
    Send(1, 1, "nobody listens");
    Stop();
    Send(1, 1, "after stop");
    EXPECT_EQ(m_log.Lines(), (std::vector<std::string>{"Net configuration is empty", "Stoping TCP server",
                                                       "TCP server stop succeed"}));
}

TEST_F(ServerTest, OneListenerPerDistinctPortLoggedInAscendingOrder)
{
    const auto [low, high] = TwoFreePorts();
    // Entries in key order put the higher port first.
    Start({{"1_1", high}, {"2_1", low}, {"3_1", high}});
    EXPECT_EQ(m_log.Lines(), (std::vector<std::string>{Listening(low), Listening(high)}));
    Connect(low);
    Connect(high);
}

TEST_F(ServerTest, PortThatCannotBeBoundFailsAloneAndTheOthersListen)
{
    const auto [held, free] = TwoFreePorts();
    testkit::PortHolder holder(held);
    ASSERT_TRUE(holder.Held());
    Start({{"1_1", free}, {"2_1", held}});
    const std::vector<std::string> expected =
        held < free ? std::vector<std::string>{ListenFailed(held), Listening(free)}
                    : std::vector<std::string>{Listening(free), ListenFailed(held)};
    EXPECT_EQ(m_log.Lines(), expected);
    Connect(free);
}

TEST_F(ServerTest, PortValuesListenOnTheirLow16BitsAndAreLoggedAsStored)
{
    const int port = testkit::FreePort();
    std::optional<testkit::PortHolder> probe(std::in_place, 65535);
    if (!probe->Held()) {
        GTEST_SKIP() << "port 65535 is in use on this machine";
    }
    probe.reset();
    // 0 lets the system choose a port; the log still shows the stored value.
    Start({{"1_1", port + 65536}, {"2_2", -1}, {"3_3", 0}});
    EXPECT_EQ(m_log.Lines(), (std::vector<std::string>{Listening(-1), Listening(0), Listening(port + 65536)}));
    Connect(65535);
    Connect(port);
}

// Routing cases: which lines reach which clients. Ports are named by letter; every case also
// routes "99_99" to each of its ports, and the marker line sent last on that key proves that
// nothing else arrived before it.
struct RoutingCase {
    const char* name;
    std::vector<std::pair<std::string, char>> routes;  // key, port letter
    std::vector<std::tuple<int, int, std::string>> sends;
    std::map<char, std::string> expected;  // per port letter, before the marker
};

const RoutingCase kRoutingCases[] = {
    {"same key on two ports", {{"3_1", 'A'}, {"3_1", 'B'}}, {{3, 1, "line"}}, {{'A', "line"}, {'B', "line"}}},
    {"same key twice on one port", {{"3_1", 'A'}, {"3_1", 'A'}}, {{3, 1, "L1"}, {3, 1, "L2"}}, {{'A', "L1L1L2L2"}}},
    {"two keys on one port interleave in hand-over order",
     {{"1_1", 'A'}, {"2_1", 'A'}, {"2_1", 'B'}},
     {{1, 1, "a1"}, {2, 1, "b1"}, {1, 1, "a2"}, {2, 1, "b2"}},
     {{'A', "a1b1a2b2"}, {'B', "b1b2"}}},
    {"leading zero never matches", {{"07_2", 'A'}, {"7_3", 'A'}}, {{7, 2, "zero"}, {7, 3, "plain"}}, {{'A', "plain"}}},
    {"negative ids match their own text", {{"-1_2", 'A'}, {"1_-2", 'B'}},
     {{-1, 2, "neg"}, {1, 2, "pos"}, {1, -2, "door"}}, {{'A', "neg"}, {'B', "door"}}},
    {"empty line and unknown key send nothing", {{"1_1", 'A'}}, {{1, 1, ""}, {5, 5, "unrouted"}}, {{'A', ""}}},
};

TEST_F(ServerTest, RoutedDelivery)
{
    for (const RoutingCase& c : kRoutingCases) {
        SCOPED_TRACE(c.name);
        RecordingLog log;
        CTCPServer server(&log);
        const auto [a, b] = TwoFreePorts();
        const std::map<char, int> ports{{'A', a}, {'B', b}};
        RouteTable routes;
        for (const auto& [key, letter] : c.routes) {
            routes.emplace(key, ports.at(letter));
        }
        for (const auto& [letter, port] : ports) {
            routes.emplace("99_99", port);
        }
        ASSERT_EQ(server.Start(routes), 1);

        std::map<char, std::vector<Client>> clients;
        for (const auto& [letter, port] : ports) {
            for (int i = 0; i < 2; ++i) {
                Client& client = clients[letter].emplace_back(port);
                ASSERT_TRUE(log.WaitForLine(NewClient(client.LocalPort())));
            }
        }
        for (const auto& [nControlID, nDoorID, line] : c.sends) {
            server.Send(nControlID, nDoorID, line.data(), line.size());
        }
        server.Send(99, 99, "END", 3);
        for (auto& [letter, group] : clients) {
            const std::string expected = (c.expected.contains(letter) ? c.expected.at(letter) : "") + "END";
            for (Client& client : group) {
                EXPECT_EQ(client.ReadExactly(expected.size()), expected) << "port " << letter;
            }
        }
        server.Stop();
    }
}

// Lines of many lengths and every byte value, in a volume that fills the sockets, reach several
// clients back to back and byte for byte.
TEST_F(ServerTest, ManyLinesArriveWholeAndInOrderOnEveryClient)
{
    const int port = testkit::FreePort();
    Start({{"3_1", port}});
    std::vector<Client> clients = ConnectMany(port, 4);
    std::string expected;
    for (int i = 0; i < 30000; ++i) {
        std::string line(static_cast<std::size_t>(1 + i % 300), '\0');
        for (std::size_t k = 0; k < line.size(); ++k) {
            line[k] = static_cast<char>((i * 31 + k * 7) & 0xff);
        }
        Send(3, 1, line);
        expected += line;
    }
    std::vector<std::string> received(clients.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        readers.emplace_back([&, i] { received[i] = clients[i].ReadExactly(expected.size(), 60s); });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (const std::string& got : received) {
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// Several threads hand over lines at once: every line arrives whole, and each thread's lines in
// the order that thread handed them over.
TEST_F(ServerTest, LinesFromSeveralThreadsArriveWholeAndInEachThreadsOrder)
{
    const int port = StartOnFreePort();
    Client client = Connect(port);
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    constexpr std::size_t kLineSize = 16;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                char line[kLineSize + 1];
                std::snprintf(line, sizeof line, "<%d:%012d>", t, i);
                Send(1, 1, std::string(line, kLineSize));
            }
        });
    }
    const std::string received = client.ReadExactly(kThreads * kLines * kLineSize, 60s);
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_EQ(received.size(), kThreads * kLines * kLineSize);
    std::vector<int> next(kThreads, 0);
    for (std::size_t at = 0; at < received.size(); at += kLineSize) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(received.c_str() + at, "<%d:%12d>", &t, &i), 2) << "torn line at " << at;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(i, next[t]++) << "thread " << t;
    }
}

TEST_F(ServerTest, ClientThatSentDataIsDroppedOnlyWhenAWriteFails)
{
    const int port = StartOnFreePort();
    Client talker = Connect(port);
    const int talkerPort = talker.LocalPort();
    talker.SendBytes("hello");
    talker.Close();

    const std::string line(140, 'x');
    bool bDropped = false;
    for (int i = 0; i < 1000 && !bDropped; ++i) {
        Send(1, 1, line);
        bDropped = m_log.WaitForLine(WriteFailed(talkerPort), 20ms);
    }
    EXPECT_TRUE(bDropped);
    EXPECT_EQ(m_log.Count(Departed(talkerPort)), 0u);
    EXPECT_EQ(m_log.Count("client ip = "), 1u);
    // A failed write is no falling behind.
    EXPECT_EQ(m_stats.Port(port).nDropped, 0u);
    EXPECT_EQ(m_stats.Port(port).nClients, 0u);
}

TEST_F(ServerTest, ClientThatClosesSilentlyIsLoggedOnceAndNotWrittenAgain)
{
    const int port = StartOnFreePort();
    Client leaver = Connect(port);
    Client stayer = Connect(port);
    const int leaverPort = leaver.LocalPort();
    leaver.Close();
    ASSERT_TRUE(m_log.WaitForLine(Departed(leaverPort)));

    // Separate deliveries: a write to the departed client would fail by the second of them.
    for (int i = 0; i < 5; ++i) {
        Send(1, 1, "after");
        EXPECT_EQ(stayer.ReadExactly(5), "after");
    }
    EXPECT_EQ(m_log.Count("client ip = "), 1u);
}

TEST_F(ServerTest, StopClosesConnectedClientsWithoutDepartureLines)
{
    const int port = StartOnFreePort();
    std::vector<Client> clients = ConnectMany(port, 3);
    Stop();
    const auto lines = m_log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Stoping TCP server");
    EXPECT_EQ(lines.back(), "TCP server stop succeed");
    EXPECT_EQ(m_log.Count("client ip = "), 0u);
    for (Client& client : clients) {
        EXPECT_EQ(client.ReadExactly(1, 5s), "");  // end of stream, not a time-out
    }
    Send(1, 1, "after stop");
}

TEST_F(ServerTest, LinesHandedOverBeforeStartAreNeverDelivered)
{
    const int port = testkit::FreePort();
    Send(1, 1, "early");
    Start({{"1_1", port}});
    Client client = Connect(port);
    Send(1, 1, "late");
    EXPECT_EQ(client.ReadExactly(4), "late");
}

// A client that stops reading is dropped once more than 32 MiB wait for it; a client on the same
// port that keeps reading receives every byte.
TEST_F(ServerTest, ClientThatStopsReadingIsDroppedWhileReadersGetEverything)
{
    const int port = StartOnFreePort();
    Client stalled = Connect(port);
    Client reader = Connect(port);
    const int stalledPort = stalled.LocalPort();

    const testkit::StalledClientRun run = testkit::RunPastStalledClient(
        [&](const std::string& line) { Send(1, 1, line); }, [&] { return reader.ReadFor(20ms); },
        [&] { return m_log.Count(WriteFailed(stalledPort)) == 1; });
    EXPECT_TRUE(run.bDropped);
    EXPECT_GT(run.sent.size(), 32u << 20);
    EXPECT_EQ(run.received.size(), run.sent.size());
    EXPECT_TRUE(run.received == run.sent);
    EXPECT_EQ(m_log.Count("client ip = "), 1u);
    EXPECT_EQ(m_stats.Port(port).nDropped, 1u);
    EXPECT_EQ(m_stats.Port(port).nClients, 1u);
}

// Descriptor limits are POSIX's: Windows has no such limit to lower.
#if !defined(_WIN32)
// Lowers the descriptor limit so that nothing more can be opened, and restores it.
class DescriptorStarvation {
public:
    DescriptorStarvation()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::dup(STDERR_FILENO);
        ::close(lowestFree);
        rlimit starved = m_saved;
        starved.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &starved);
    }
    ~DescriptorStarvation() { End(); }
    DescriptorStarvation(const DescriptorStarvation&) = delete;
    DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;
    void End() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

TEST_F(ServerTest, AcceptRetriesCalmlyWhileDescriptorsRunOutAndRecovers)
{
    const int port = StartOnFreePort();
    Client served = Connect(port);

    // Sockets made beforehand, so that they can still connect while no descriptor is left.
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(testkit::OpenSocket(AF_INET, SOCK_STREAM | testkit::kCloseOnExec));
    }
    const std::string failure = "Poer " + std::to_string(port) + " accept client's connection failed, error message = ";
    DescriptorStarvation starvation;
    const auto started = std::chrono::steady_clock::now();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int fd : waiting) {
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(m_log.WaitForLine(failure, 10s, true));
    ASSERT_TRUE(testkit::WaitUntil([&] { return m_log.Count(failure) >= 3; }));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Retried about every 100 ms: a loop that re-armed at once would log thousands by now.
    EXPECT_LE(m_log.Count(failure), 3 + static_cast<std::size_t>(elapsed / 50ms));

    // The clients already connected are still served.
    Send(1, 1, "still served");
    EXPECT_EQ(served.ReadExactly(12), "still served");

    starvation.End();
    EXPECT_TRUE(testkit::WaitUntil([&] { return m_log.Count("new client, ip = 127.0.0.1") == 1 + waiting.size(); }));
    for (const int fd : waiting) {
        ::close(fd);
    }
}
#endif

// ---- Where the server listens and whom it serves -------------------------------------------

std::string Refused(const std::string& address, int clientPort)
{
    return "client ip = " + address + ", port = " + std::to_string(clientPort) + " refused";
}

// Whether this machine has IPv6 loopback: an IPv6 socket can be bound to ::1.
bool HasIpv6Loopback()
{
    const int fd = testkit::OpenSocket(AF_INET6, SOCK_STREAM | testkit::kCloseOnExec);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bBound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    testkit::CloseSocket(fd);
    return bBound;
}

// A documentation address (TEST-NET) that is not one of this machine's, so binding to it fails.
std::optional<std::string> ForeignAddress()
{
    for (const char* text : {"192.0.2.1", "198.51.100.1", "203.0.113.1"}) {
        const int fd = testkit::OpenSocket(AF_INET, SOCK_STREAM | testkit::kCloseOnExec);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &address.sin_addr);
        const bool bForeign = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                              testkit::LastSocketErrorIs(testkit::kAddressNotAvailable);
        testkit::CloseSocket(fd);
        if (bForeign) {
            return text;
        }
    }
    return std::nullopt;
}

TEST_F(ServerTest, AllowedClientGetsEveryLineAndARefusedOneNoByte)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, {"", "127.0.0.2, 10.0.0.0/8"});
    Client allowed("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.2, port = " + std::to_string(allowed.LocalPort())));
    Client outsider("127.0.0.1", port, "127.0.0.3");
    Client local("127.0.0.1", port);
    EXPECT_TRUE(m_log.WaitForLine(Refused("127.0.0.3", outsider.LocalPort())));
    EXPECT_TRUE(m_log.WaitForLine(Refused("127.0.0.1", local.LocalPort())));

    Send(1, 1, "first");
    Send(1, 1, "second");
    EXPECT_EQ(allowed.ReadExactly(11), "firstsecond");
    EXPECT_EQ(outsider.ReadUntilClosed(), "");
    EXPECT_EQ(local.ReadUntilClosed(), "");
    EXPECT_EQ(m_stats.Port(port).nRefused, 2u);
    EXPECT_EQ(m_log.Count("new client, ip = "), 1u);
    EXPECT_EQ(m_log.Count("client ip = "), 2u);  // the refusals, and no departure for them
}

TEST_F(ServerTest, MalformedAllowEntryIsLoggedAndAdmitsNoOne)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, {"", "127.0.0.1/33, 127.0.0.2"});
    EXPECT_EQ(m_log.Lines(), (std::vector<std::string>{
                                 "allow entry 127.0.0.1/33 is neither an address nor a CIDR block; it admits no client",
                                 Listening(port)}));
    Client local("127.0.0.1", port);
    EXPECT_TRUE(m_log.WaitForLine(Refused("127.0.0.1", local.LocalPort())));
    EXPECT_EQ(local.ReadUntilClosed(), "");
    Client listed("127.0.0.1", port, "127.0.0.2");  // the well-formed entry still admits
    EXPECT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.2, port = " + std::to_string(listed.LocalPort())));
}

// A client whose host vanishes without closing is given up in about a minute, not the system's
// quarter of an hour: the server's end of every served connection carries the timers. Only Linux
// lets a test find the server's end of a connection and read its timers back.
#if !defined(_WIN32)
TEST_F(ServerTest, ServedClientsAreWatchedForAVanishedHost)
{
    const int port = StartOnFreePort();
    Client client = Connect(port);
    testkit::ExpectDeadPeerNoticedInAboutAMinute(testkit::ServerEndTimers(client.LocalPort()));
    // A line delivered after the look orders it before the server's own close of its end, for the
    // thread checker too (which sees no order through the socket).
    Send(1, 1, "served");
    EXPECT_EQ(client.ReadExactly(6), "served");
}
#endif

// A list made only of separators is not "no list": it admits no one and says so. A block written
// with host bits set is the whole block, and the log says which.
TEST_F(ServerTest, AllowListOfSeparatorsAdmitsNoOneAndHostBitsAreLogged)
{
    struct Case {
        const char* allow;
        std::vector<std::string> notes;  // the lines logged before the port's
        bool bLocalAdmitted;             // 127.0.0.1
    };
    const Case cases[] = {
        {",", {"allow entry , is neither an address nor a CIDR block; it admits no client"}, false},
        {" , ,, ", {"allow entry , ,, is neither an address nor a CIDR block; it admits no client"}, false},
        {"127.0.0.5/8", {"allow entry 127.0.0.5/8 has host bits set; it admits the whole block 127.0.0.0/8"}, true},
        {"", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("allow=") + c.allow);
        const int port = testkit::FreePort();
        auto server = std::make_shared<CTCPServer>(&m_log, &m_stats);
        ASSERT_EQ(server->Start({{"1_1", port}}, {"", c.allow}), 1);
        std::vector<std::string> expected = c.notes;
        expected.push_back(Listening(port));
        EXPECT_EQ(m_log.Lines(), expected);
        Client local("127.0.0.1", port);
        const std::string admitted = "new client, ip = 127.0.0.1, port = " + std::to_string(local.LocalPort());
        EXPECT_TRUE(m_log.WaitForLine(c.bLocalAdmitted ? admitted : Refused("127.0.0.1", local.LocalPort())));
        server->Stop();
        m_log.ClearLog();
    }
}

// However fast refusals come, at most ten lines a second show them, and a count line accounts
// for the rest once the burst is over. The log has no times, so the bound is checked against
// the seconds the test itself saw pass.
TEST_F(ServerTest, BurstOfRefusalsIsLoggedAtMostTenLinesASecondPlusACount)
{
    const int port = testkit::FreePort();
    const auto started = std::chrono::steady_clock::now();
    Start({{"1_1", port}}, {"", "127.0.0.2"});
    const std::size_t nBurst = 60;
    for (std::size_t i = 0; i < nBurst; ++i) {
        Client(port).ReadUntilClosed();
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return m_stats.Port(port).nRefused == nBurst; })) << m_stats.Port(port).nRefused;
    const std::string countSuffix = " further refused connections not logged";
    auto accounted = [&] {
        std::size_t nCounted = 0;
        for (const std::string& line : m_log.Lines()) {
            if (line.ends_with(countSuffix)) {
                nCounted += std::stoul(line);
            }
        }
        return m_log.Count("client ip = 127.0.0.1, port = ") + nCounted;
    };
    ASSERT_TRUE(testkit::WaitUntil([&] { return accounted() == nBurst; })) << accounted();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::size_t nLines = m_log.Count("client ip = 127.0.0.1, port = ");
    EXPECT_GE(nLines, 10u);
    EXPECT_LE(nLines, 10u * (static_cast<std::size_t>(seconds.count()) + 1));
}

TEST_F(ServerTest, BoundPortAnswersOnlyOnItsAddress)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, {" 127.0.0.3 ", ""});
    EXPECT_EQ(m_log.Lines(), std::vector<std::string>{Listening(port)});
    Client client("127.0.0.3", port);
    ASSERT_TRUE(m_log.WaitForLine(NewClient(client.LocalPort())));
    Send(1, 1, "bound");
    EXPECT_EQ(client.ReadExactly(5), "bound");
    EXPECT_FALSE(testkit::Connects(port));  // 127.0.0.1
}

// A port listens on every bind address or on none; each address that failed is named. Other
// ports do not depend on it.
TEST_F(ServerTest, PortThatFailsOnOneBindAddressListensOnNoneAndNamesIt)
{
    const std::optional<std::string> foreign = ForeignAddress();
    if (!foreign) {
        GTEST_SKIP() << "every documentation address is local on this machine";
    }
    const auto [held, free] = TwoFreePorts();
    testkit::PortHolder holder(held);
    ASSERT_TRUE(holder.Held());
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, {"127.0.0.1, " + *foreign + ", lan0", ""});
    const std::vector<std::string> lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], ListenFailed(port));
    EXPECT_TRUE(lines[1].starts_with("Port " + std::to_string(port) + " cannot listen on " + *foreign + ": "))
        << lines[1];
    EXPECT_EQ(lines[2], "Port " + std::to_string(port) + " cannot listen on lan0: not an IP address");
    EXPECT_FALSE(testkit::Connects(port));  // not left open on 127.0.0.1
    Stop();

    CTCPServer second(&m_log);
    const std::size_t nBefore = m_log.Lines().size();
    second.Start({{"1_1", free}, {"2_1", held}}, {"127.0.0.1", ""});
    std::vector<std::string> secondLines = m_log.Lines();
    secondLines.erase(secondLines.begin(), secondLines.begin() + static_cast<std::ptrdiff_t>(nBefore));
    ASSERT_EQ(secondLines.size(), 3u);
    const std::size_t nFailed = held < free ? 0 : 1;
    EXPECT_EQ(secondLines[held < free ? 2 : 0], Listening(free));
    EXPECT_EQ(secondLines[nFailed], ListenFailed(held));
    EXPECT_TRUE(secondLines[nFailed + 1].starts_with("Port " + std::to_string(held) + " cannot listen on 127.0.0.1: "))
        << secondLines[nFailed + 1];
    EXPECT_TRUE(testkit::Connects(free));
    second.Stop();
}

TEST_F(ServerTest, Ipv6AndIpv4BindAddressesServeTogether)
{
    if (!HasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, {"::1, 127.0.0.1", "::1, 127.0.0.1"});
    EXPECT_EQ(m_log.Lines(), std::vector<std::string>{Listening(port)});
    Client v6("::1", port);
    ASSERT_TRUE(m_log.WaitForLine("new client, ip = ::1, port = " + std::to_string(v6.LocalPort())));
    Client v4 = Connect(port);
    Send(1, 1, "both");
    EXPECT_EQ(v6.ReadExactly(4), "both");
    EXPECT_EQ(v4.ReadExactly(4), "both");
}

// On the dual-stack any-address an IPv4 client arrives IPv4-mapped: it is matched and logged as
// plain IPv4.
TEST_F(ServerTest, Ipv4ClientOfDualStackListenerIsMatchedAndLoggedAsIpv4)
{
    if (!HasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, {"::", "127.0.0.2, ::1"});
    Client allowed("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(m_log.WaitForLine("new client, ip = 127.0.0.2, port = " + std::to_string(allowed.LocalPort())));
    Client refused("127.0.0.1", port);
    EXPECT_TRUE(m_log.WaitForLine(Refused("127.0.0.1", refused.LocalPort())));
    Client v6("::1", port);
    ASSERT_TRUE(m_log.WaitForLine("new client, ip = ::1, port = " + std::to_string(v6.LocalPort())));
    Send(1, 1, "mapped");
    EXPECT_EQ(allowed.ReadExactly(6), "mapped");
    EXPECT_EQ(v6.ReadExactly(6), "mapped");
    EXPECT_EQ(refused.ReadUntilClosed(), "");
}

} // namespace
