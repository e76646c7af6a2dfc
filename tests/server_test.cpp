// The TCP server on real loopback sockets: listeners and their log lines, routed delivery,
// departing clients, the drop of a client that stopped reading, and running out of descriptors.

#include "server/ServerStats.h"
#include "server/TCPServer.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// A socket that listens on 0.0.0.0:port without SO_REUSEADDR, so nobody else can bind it.
class PortHolder {
public:
    explicit PortHolder(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        m_bHeld = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 1) == 0;
    }
    ~PortHolder() { ::close(m_fd); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool Held() const { return m_bHeld; }

private:
    int m_fd;
    bool m_bHeld = false;
};

class ServerTest : public ::testing::Test {
protected:
    ~ServerTest() override
    {
        if (m_bRunning) {
            m_server.Stop();
        }
    }

    void Start(const RouteTable& routes)
    {
        ASSERT_EQ(m_server.Start(routes), 1);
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
    PortHolder holder(held);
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
    std::optional<PortHolder> probe(std::in_place, 65535);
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

    std::atomic<std::size_t> nReceived{0};
    std::atomic<std::size_t> nTotal{SIZE_MAX};
    std::string received;
    std::thread readThread([&] {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (received.size() < nTotal.load() && std::chrono::steady_clock::now() < deadline) {
            received += reader.ReadFor(20ms);
            nReceived = received.size();
        }
    });

    std::string expected;
    const std::size_t nRound = 1 << 20;
    bool bDropped = false;
    for (int round = 0; round < 80 && !bDropped; ++round) {
        for (std::size_t n = 0; n < nRound; n += 140) {
            std::string line = std::to_string(expected.size());
            line.resize(140, '.');
            Send(1, 1, line);
            expected += line;
        }
        // Keep the reader close behind, so that only the stalled client falls 32 MiB back.
        ASSERT_TRUE(testkit::WaitUntil([&] { return nReceived.load() + nRound >= expected.size(); }, 60s));
        bDropped = m_log.Count(WriteFailed(stalledPort)) == 1;
    }
    EXPECT_TRUE(bDropped);
    EXPECT_GT(expected.size(), 32u << 20);
    nTotal = expected.size();
    readThread.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(m_log.Count("client ip = "), 1u);
    EXPECT_EQ(m_stats.Port(port).nDropped, 1u);
    EXPECT_EQ(m_stats.Port(port).nClients, 1u);
}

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
        waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

} // namespace
