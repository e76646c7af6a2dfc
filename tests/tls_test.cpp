// TLS routes on real loopback sockets with OpenSSL clients: who gets lines with and without a
// CA to check clients against, revoked and expiring certificates, resumed sessions, handshakes
// that fail, stall, crowd a port or finish as their time runs out, byte-exact delivery beside
// plain clients, the drop of a TLS client that stopped reading, and settings that cannot be used;
// the spread of the encryption over workers: order across many clients, clients that reset
// while their lines are encrypted, and Stop while the workers are busy.

#include "server/ServerStats.h"
#include "server/TCPServer.h"
#include "server/TlsContext.h"
#include "server/TlsSession.h"
#include "server/TlsWorkers.h"
#include "tests/SocketApi.h"
#include "tests/TestKit.h"
#include "tests/TlsKit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include "tests/DeadPeerKit.h"

#include <csignal>
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::RecordingLog;
using testkit::TestCa;
using testkit::TlsClient;
using testkit::TlsClientOptions;

std::string ClientLine(int clientPort, const std::string& what)
{
    return "client ip = 127.0.0.1, port = " + std::to_string(clientPort) + " " + what;
}
std::string NewClient(int clientPort) { return "new client, ip = 127.0.0.1, port = " + std::to_string(clientPort); }

// Has the close of fd reset the connection, as a client that crashes does.
void ResetOnClose(int fd)
{
    const linger reset{1, 0};
#if defined(_WIN32)
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
#else
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
#endif
}

std::pair<int, int> TwoFreePorts()
{
    const int a = testkit::FreePort();
    int b = testkit::FreePort();
    while (b == a) {
        b = testkit::FreePort();
    }
    return {a, b};
}

// The certificates every test uses: the site's CA with the relay's certificate and a consumer's
// client certificate, and another CA with a client certificate of its own. Made once: RSA keys
// take a while.
struct Certificates {
    fs::path dir = fs::temp_directory_path() / ("relayvane-tls-" + std::to_string(::getpid()));
    TestCa site{dir, "site"};
    TestCa::Issued consumer = site.IssueClient("consumer");
    TestCa::Issued revoked = site.IssueClient("revoked");
    TestCa other{dir, "other"};
    TestCa::Issued stranger = other.IssueClient("stranger");
    ~Certificates() { fs::remove_all(dir); }
};

class TlsRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pCertificates = std::make_unique<Certificates>(); }
    static void TearDownTestSuite() { s_pCertificates.reset(); }
    static const Certificates& Certs() { return *s_pCertificates; }

    ~TlsRoutes() override
    {
        if (m_bRunning) {
            m_server.Stop();
        }
    }

    // The relay's certificate; clients need one from the site's CA when bMutual.
    static TlsSettings Settings(std::set<int> ports, bool bMutual)
    {
        TlsSettings tls;
        for (const int nPort : ports) {
            tls.ports.emplace(nPort, std::to_string(nPort));
        }
        tls.cert = Certs().site.certFile;
        tls.key = Certs().site.keyFile;
        if (bMutual) {
            tls.ca = Certs().site.caFile;
        }
        return tls;
    }

    void Start(const RouteTable& routes, const TlsSettings& tls)
    {
        ASSERT_EQ(m_server.Start(routes, {}, tls), 1);
        m_bRunning = true;
    }

    // A client that checks the relay against the site's CA and presents `issued` when given.
    static TlsClientOptions Options(const std::optional<TestCa::Issued>& issued = std::nullopt)
    {
        TlsClientOptions options;
        options.ca = Certs().site.caFile;
        if (issued) {
            options.cert = issued->certFile;
            options.key = issued->keyFile;
        }
        return options;
    }

    // A TLS client whose handshake finished and whom the server filed.
    TlsClient ConnectTls(int port, const TlsClientOptions& options)
    {
        TlsClient client(port, options);
        EXPECT_TRUE(client.Handshake());
        EXPECT_TRUE(m_log.WaitForLine(NewClient(client.LocalPort()))) << "TLS client on port " << port;
        return client;
    }

    void Send(int nControlID, int nDoorID, const std::string& line)
    {
        m_server.Send(nControlID, nDoorID, line.data(), line.size());
    }

    static inline std::unique_ptr<Certificates> s_pCertificates;
    RecordingLog m_log;
    CTCPServer m_server{&m_log};
    bool m_bRunning = false;
};

struct CertificateCase {
    const char* name;
    bool bMutual;                                   // the relay has a CA to check clients against
    std::optional<TestCa::Issued> (*clientCert)();  // what the client presents
    bool bServed;
    const char* refusal = "";  // why it is refused, when it is
};

std::optional<TestCa::Issued> NoCertificate() { return std::nullopt; }

TEST_F(TlsRoutes, ClientCertificatesDecideWhoGetsLines)
{
    const auto siteCert = []() -> std::optional<TestCa::Issued> { return Certs().consumer; };
    const auto otherCert = []() -> std::optional<TestCa::Issued> { return Certs().stranger; };
    const CertificateCase cases[] = {
        {"no CA configured, no client certificate", false, NoCertificate, true},
        {"no CA configured, a stranger's certificate", false, otherCert, true},
        {"CA configured, certificate from it", true, siteCert, true},
        {"CA configured, no client certificate", true, NoCertificate, false, "peer did not return a certificate"},
        {"CA configured, certificate from another CA", true, otherCert, false,
         "unable to get local issuer certificate"},
    };
    for (const CertificateCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLog log;
        CServerStats stats;
        CTCPServer server(&log, &stats);
        const int port = testkit::FreePort();
        ASSERT_EQ(server.Start({{"1_1", port}}, {}, Settings({port}, c.bMutual)), 1);
        ASSERT_TRUE(log.WaitForLine("Port " + std::to_string(port) + " listen successed"));
        // A served client beside it proves that the line went out while the client was there.
        TlsClient witness(port, Options(Certs().consumer));
        ASSERT_TRUE(witness.Handshake());
        ASSERT_TRUE(log.WaitForLine(NewClient(witness.LocalPort())));

        TlsClient client(port, Options(c.clientCert()));
        // Over TLS 1.3 the client's side finishes before the relay has checked its certificate.
        client.Handshake();
        const int clientPort = client.LocalPort();
        const std::string line = std::string("punch of ") + c.name + std::string(1, '\0') + "\xff end";
        if (c.bServed) {
            ASSERT_TRUE(log.WaitForLine(NewClient(clientPort)));
            server.Send(1, 1, line.data(), line.size());
            EXPECT_EQ(client.ReadExactly(line.size()), line);
        } else {
            ASSERT_TRUE(log.WaitForLine(ClientLine(clientPort, std::string("refused (") + c.refusal + ")")));
            server.Send(1, 1, line.data(), line.size());
            std::string got;
            EXPECT_TRUE(client.ReadUntilClosed(got));
            EXPECT_EQ(got, "");
            EXPECT_EQ(log.Count(NewClient(clientPort)), 0u);
        }
        EXPECT_EQ(witness.ReadExactly(line.size()), line) << ::testing::PrintToString(log.Lines());
        server.Stop();
        EXPECT_EQ(stats.Port(port).nRefused, c.bServed ? 0u : 1u);  // counted like the allow list's
    }
}

TEST_F(TlsRoutes, HandshakesThatFailAreLoggedAndClosed)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));

    TlsClientOptions oldVersion = Options();
    oldVersion.nMaxVersion = TLS1_1_VERSION;
    TlsClient old(port, oldVersion);
    EXPECT_FALSE(old.Handshake());
    EXPECT_TRUE(m_log.WaitForLine(ClientLine(old.LocalPort(), "TLS handshake failed ("), 10s, true));

    testkit::Client clear(port);
    clear.SendBytes("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(m_log.WaitForLine(ClientLine(clear.LocalPort(), "TLS handshake failed ("), 10s, true));
    EXPECT_TRUE(testkit::PeerCloses(clear.fd()));

    EXPECT_EQ(m_log.Count("new client"), 0u);
    // The listener serves on.
    ConnectTls(port, Options());
}

TEST_F(TlsRoutes, HandshakeThatStallsIsClosedAfterTheTimeout)
{
    const int port = testkit::FreePort();
    TlsSettings tls = Settings({port}, false);
    tls.handshakeTimeout = 300ms;
    Start({{"1_1", port}}, tls);
    testkit::Client silent(port);  // connects and never says a word
    ASSERT_TRUE(m_log.WaitForLine(ClientLine(silent.LocalPort(), "TLS handshake timed out, disconnected")));
    EXPECT_TRUE(testkit::PeerCloses(silent.fd()));
    EXPECT_EQ(m_log.Count("new client"), 0u);
}

// A TLS client's host that vanishes is given up in about a minute, as a plain client's is: while
// its handshake is under way and once it is served. Only Linux lets a test read the server's end's
// timers back.
#if !defined(_WIN32)
TEST_F(TlsRoutes, TlsClientsAreWatchedForAVanishedHost)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    testkit::Client silent(port);  // in its handshake for as long as the test runs
    TlsClient secured = ConnectTls(port, Options());
    testkit::ExpectDeadPeerNoticedInAboutAMinute(testkit::ServerEndTimers(secured.LocalPort()));
    testkit::ExpectDeadPeerNoticedInAboutAMinute(testkit::ServerEndTimers(silent.LocalPort()));
    // A line delivered after the look orders it before the server's own close of its end, for the
    // thread checker too (which sees no order through the socket).
    Send(1, 1, "served");
    EXPECT_EQ(secured.ReadExactly(6), "served");
}
#endif

TEST_F(TlsRoutes, StopClosesConnectionsStillInTheirHandshake)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    testkit::Client silent(port);
    // Accepted in order: once this one is a client, the silent one is in its handshake.
    const TlsClient secured = ConnectTls(port, Options());
    ASSERT_EQ(m_server.Stop(), 1);
    m_bRunning = false;
    EXPECT_TRUE(testkit::PeerCloses(silent.fd()));
    EXPECT_EQ(m_log.Count("client ip = "), 0u) << ::testing::PrintToString(m_log.Lines());
}

// Lines of a seeded mix of sizes, some far larger than one TLS write, on two routes: one to a
// plain port and a TLS port, one to the TLS port only. Every client gets its port's bytes exactly.
TEST_F(TlsRoutes, MixOfPlainAndTlsClientsGetTheirBytesExactly)
{
    const auto [plainPort, tlsPort] = TwoFreePorts();
    Start({{"1_1", plainPort}, {"1_1", tlsPort}, {"2_2", tlsPort}}, Settings({tlsPort}, true));

    std::vector<testkit::Client> plain;
    for (int i = 0; i < 3; ++i) {
        plain.emplace_back(plainPort);
        ASSERT_TRUE(m_log.WaitForLine(NewClient(plain.back().LocalPort())));
    }
    std::vector<TlsClient> secure;
    for (int i = 0; i < 3; ++i) {
        secure.push_back(ConnectTls(tlsPort, Options(Certs().consumer)));
    }

    const unsigned seed = 20261216;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string toPlain;
    std::string toTls;
    std::vector<std::pair<int, std::string>> lines;
    for (int i = 0; i < 3000; ++i) {
        const bool bLarge = random() % 100 == 0;
        const std::size_t size = bLarge ? 100'000 + random() % 300'000 : 1 + random() % 400;
        std::string line(size, '\0');
        for (char& ch : line) {
            ch = static_cast<char>(random());
        }
        const int route = random() % 3 == 0 ? 2 : 1;
        if (route == 1) {
            toPlain += line;
        }
        toTls += line;
        lines.emplace_back(route, std::move(line));
    }

    std::vector<std::string> gotPlain(plain.size());
    std::vector<std::string> gotTls(secure.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        readers.emplace_back([&, i] { gotPlain[i] = plain[i].ReadExactly(toPlain.size(), 60s); });
    }
    for (std::size_t i = 0; i < secure.size(); ++i) {
        readers.emplace_back([&, i] { gotTls[i] = secure[i].ReadExactly(toTls.size(), 60s); });
    }
    for (const auto& [route, line] : lines) {
        Send(route, route, line);
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (const std::string& got : gotPlain) {
        EXPECT_EQ(got.size(), toPlain.size());
        EXPECT_TRUE(got == toPlain);
    }
    for (const std::string& got : gotTls) {
        EXPECT_EQ(got.size(), toTls.size());
        EXPECT_TRUE(got == toTls);
    }
    EXPECT_EQ(m_log.Count("client ip = "), 0u);
}

TEST_F(TlsRoutes, TlsClientThatStopsReadingIsDroppedWhileReadersGetEverything)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    TlsClient stalled = ConnectTls(port, Options());
    TlsClient reader = ConnectTls(port, Options());
    const int stalledPort = stalled.LocalPort();

    const testkit::StalledClientRun run = testkit::RunPastStalledClient(
        [&](const std::string& line) { Send(1, 1, line); }, [&] { return reader.ReadExactly(1 << 16, 20ms); },
        [&] { return m_log.Count(ClientLine(stalledPort, "failed to send data, disconnected")) == 1; });
    EXPECT_TRUE(run.bDropped);
    EXPECT_GT(run.sent.size(), 32u << 20);
    EXPECT_EQ(run.received.size(), run.sent.size());
    EXPECT_TRUE(run.received == run.sent);
    EXPECT_EQ(m_log.Count("client ip = "), 1u);
}

// The relay answers a client's key update while it reads, between the records it writes: the
// answer has to leave in its place in the stream, or the client cannot read what follows it.
TEST_F(TlsRoutes, TlsClientThatUpdatesItsKeysKeepsGettingItsBytes)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    TlsClient client = ConnectTls(port, Options());

    const unsigned seed = 20261217;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr std::size_t kPiece = 128u << 10;
    constexpr int kPieces = 64;
    std::string sent;
    for (int i = 0; i < kPieces; ++i) {
        std::string line(kPiece, '\0');
        for (char& ch : line) {
            ch = static_cast<char>(random());
        }
        Send(1, 1, line);
        sent += line;
    }
    std::string got;
    for (int i = 0; i < kPieces && got.size() == i * kPiece; ++i) {
        got += client.ReadExactly(kPiece);
        EXPECT_TRUE(client.RequestKeyUpdate()) << "after piece " << i;
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(m_log.Count("client ip = "), 0u) << ::testing::PrintToString(m_log.Lines());
}

struct FileFault {
    const char* name;
    std::function<void(TlsSettings&)> spoil;
    std::string expectedLine;  // its start
};

TEST_F(TlsRoutes, FilesThatCannotBeUsedFailStartAndOpenNoPort)
{
    const fs::path dir = Certs().dir;
    std::ofstream(dir / "garbage.pem") << "not a certificate\n";
    const std::string kFault = "TLS cannot start, no port opened: ";
    const FileFault faults[] = {
        {"no certificate set", [](TlsSettings& tls) { tls.cert.clear(); },
         kFault + "no certificate file is set"},
        {"missing certificate", [&](TlsSettings& tls) { tls.cert = dir / "missing.crt"; },
         kFault + "the certificate file " + (dir / "missing.crt").string() + " cannot be read"},
        {"missing key", [&](TlsSettings& tls) { tls.key = dir / "missing.key"; },
         kFault + "the key file " + (dir / "missing.key").string() + " cannot be read"},
        {"missing CA", [&](TlsSettings& tls) { tls.ca = dir / "missing-ca.crt"; },
         kFault + "the CA file " + (dir / "missing-ca.crt").string() + " cannot be read"},
        {"certificate not PEM", [&](TlsSettings& tls) { tls.cert = dir / "garbage.pem"; },
         kFault + "the certificate file " + (dir / "garbage.pem").string() + " cannot be used ("},
        {"key of another certificate", [](TlsSettings& tls) { tls.key = Certs().other.keyFile; },
         kFault + "the key file " + Certs().other.keyFile.string() + " cannot be used ("},
        {"missing CRL", [&](TlsSettings& tls) { tls.crl = dir / "missing.crl"; },
         kFault + "the CRL file " + (dir / "missing.crl").string() + " cannot be read"},
        {"CRL not PEM", [&](TlsSettings& tls) { tls.crl = dir / "garbage.pem"; },
         kFault + "the CRL file " + (dir / "garbage.pem").string() + " cannot be used ("},
        {"CRL without a CA to check clients against",
         [&](TlsSettings& tls) {
             tls.ca.clear();
             tls.crl = dir / "garbage.pem";
         },
         kFault + "the CRL file " + (dir / "garbage.pem").string() + " is set without a CA file"},
    };
    for (const FileFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        RecordingLog log;
        CTCPServer server(&log);
        const auto [tlsPort, plainPort] = TwoFreePorts();
        TlsSettings tls = Settings({tlsPort}, true);
        fault.spoil(tls);
        EXPECT_NE(server.Start({{"1_1", tlsPort}, {"2_2", plainPort}}, {}, tls), 1);
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, fault.expectedLine.size()), fault.expectedLine);
        EXPECT_FALSE(testkit::Connects(tlsPort));
        EXPECT_FALSE(testkit::Connects(plainPort));
        server.Stop();
    }
}

// An entry of [tls] ports is compared with the port a route listens on: a route port outside
// 1-65535 listens on its low 16 bits.
struct PortsEntryCase {
    const char* name;
    int nRouteOffset;                                        // added to the TLS route's port
    std::map<int, std::string> (*entries)(int nTlsPort);     // the [tls] ports entries
    const char* unmatched;                                   // named by the line; empty: Start succeeds
};

TEST_F(TlsRoutes, PortsEntryThatMatchesNoRouteFailsStartAndOpensNoPort)
{
    const PortsEntryCase cases[] = {
        {"an entry of no route", 0, [](int) { return std::map<int, std::string>{{7, "7"}}; }, "7"},
        {"a typing error beside a good entry", 0,
         [](int nTls) { return std::map<int, std::string>{{nTls, std::to_string(nTls)}, {54, "54a0"}}; }, "54a0"},
        {"the stored value of a route port above 65535", 65536,
         [](int nTls) { return std::map<int, std::string>{{nTls + 65536, std::to_string(nTls + 65536)}}; },
         "+65536"},
        {"the port a route port above 65535 listens on", 65536,
         [](int nTls) { return std::map<int, std::string>{{nTls, std::to_string(nTls)}}; }, ""},
    };
    for (const PortsEntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLog log;
        CTCPServer server(&log);
        const auto [tlsPort, plainPort] = TwoFreePorts();
        TlsSettings tls = Settings({}, false);
        tls.ports = c.entries(tlsPort);
        const int nStarted = server.Start({{"1_1", tlsPort + c.nRouteOffset}, {"2_2", plainPort}}, {}, tls);
        if (*c.unmatched == '\0') {
            ASSERT_EQ(nStarted, 1);
            TlsClient client(tlsPort, Options());
            ASSERT_TRUE(client.Handshake());
            ASSERT_TRUE(log.WaitForLine(NewClient(client.LocalPort())));
            server.Send(1, 1, "secret", 6);
            EXPECT_EQ(client.ReadExactly(6), "secret");
            server.Stop();
            continue;
        }
        EXPECT_NE(nStarted, 1);
        const std::string entry =
            c.unmatched[0] == '+' ? std::to_string(tlsPort + 65536) : std::string(c.unmatched);
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "TLS cannot start, no port opened: the ports entry " + entry + " matches no route's port");
        EXPECT_FALSE(testkit::Connects(tlsPort));
        EXPECT_FALSE(testkit::Connects(plainPort));
        server.Stop();
    }
}

// The CRL is read at each start: a certificate revoked between two runs is refused by the second,
// with the reason, and counted; the others are served on.
TEST_F(TlsRoutes, CertificateRevokedBeforeARunIsRefusedByIt)
{
    const fs::path crl = Certs().dir / "site.crl";
    struct RunCase {
        std::vector<fs::path> revoked;
        bool bRevokedServed;
    };
    const RunCase runs[] = {{{}, true}, {{Certs().revoked.certFile}, false}};
    for (const RunCase& run : runs) {
        SCOPED_TRACE(run.bRevokedServed ? "nothing revoked" : "revoked");
        Certs().site.WriteCrl(crl, run.revoked);
        RecordingLog log;
        CServerStats stats;
        CTCPServer server(&log, &stats);
        const int port = testkit::FreePort();
        TlsSettings tls = Settings({port}, true);
        tls.crl = crl;
        ASSERT_EQ(server.Start({{"1_1", port}}, {}, tls), 1);
        TlsClient consumer(port, Options(Certs().consumer));
        ASSERT_TRUE(consumer.Handshake());
        ASSERT_TRUE(log.WaitForLine(NewClient(consumer.LocalPort())));

        TlsClient client(port, Options(Certs().revoked));
        client.Handshake();  // over TLS 1.3 the client's side finishes before the relay's check
        if (run.bRevokedServed) {
            EXPECT_TRUE(log.WaitForLine(NewClient(client.LocalPort())));
        } else {
            EXPECT_TRUE(log.WaitForLine(ClientLine(client.LocalPort(), "refused (certificate revoked)")));
            std::string got;
            EXPECT_TRUE(client.ReadUntilClosed(got));
        }
        server.Send(1, 1, "line", 4);
        EXPECT_EQ(consumer.ReadExactly(4), "line");
        server.Stop();
        EXPECT_EQ(stats.Port(port).nRefused, run.bRevokedServed ? 0u : 1u);
    }
}

// A resumed session skips the check of the client's certificate, so where certificates are
// required a client that comes back with its session goes through the whole handshake again.
TEST_F(TlsRoutes, SessionsAreResumedOnlyWhereClientsNeedNoCertificate)
{
    for (const bool bMutual : {false, true}) {
        SCOPED_TRACE(bMutual ? "CA configured" : "no CA configured");
        RecordingLog log;
        CTCPServer server(&log);
        const int port = testkit::FreePort();
        ASSERT_EQ(server.Start({{"1_1", port}}, {}, Settings({port}, bMutual)), 1);
        TlsClientOptions options = Options(Certs().consumer);
        TlsClient first(port, options);
        ASSERT_TRUE(first.Handshake());
        ASSERT_TRUE(log.WaitForLine(NewClient(first.LocalPort())));
        server.Send(1, 1, "x", 1);
        ASSERT_EQ(first.ReadExactly(1), "x");  // the session's tickets, if any, came before it

        options.session = first.Session();
        TlsClient again(port, options);
        ASSERT_TRUE(again.Handshake());
        EXPECT_TRUE(log.WaitForLine(NewClient(again.LocalPort())));
        EXPECT_EQ(again.Resumed(), !bMutual);
        server.Stop();
    }
}

TEST_F(TlsRoutes, ClientWhoseCertificateExpiresIsDropped)
{
    const TestCa::Issued brief = Certs().site.IssueClientFor("brief", 5s);
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, true));
    TlsClient client = ConnectTls(port, Options(brief));
    TlsClient lasting = ConnectTls(port, Options(Certs().consumer));
    Send(1, 1, "before");
    EXPECT_EQ(client.ReadExactly(6), "before") << ::testing::PrintToString(m_log.Lines());

    EXPECT_TRUE(m_log.WaitForLine(ClientLine(client.LocalPort(), "certificate expired, disconnected"), 30s));
    std::string got;
    EXPECT_TRUE(client.ReadUntilClosed(got));
    Send(1, 1, "after");
    EXPECT_EQ(lasting.ReadExactly(11), "beforeafter");
    EXPECT_EQ(m_log.Count("client ip = "), 1u) << ::testing::PrintToString(m_log.Lines());

    TlsClient again(port, Options(brief));
    again.Handshake();
    EXPECT_TRUE(m_log.WaitForLine(ClientLine(again.LocalPort(), "refused (certificate has expired)")));
}

TEST_F(TlsRoutes, HandshakesBeyondThoseInProgressOnAPortAreRefused)
{
    RecordingLog log;
    CServerStats stats;
    CTCPServer server(&log, &stats);
    const int port = testkit::FreePort();
    TlsSettings tls = Settings({port}, false);
    tls.nMaxHandshakes = 3;
    tls.handshakeTimeout = 300s;  // the silent ones stay in their handshake for the whole test
    ASSERT_EQ(server.Start({{"1_1", port}}, {}, tls), 1);
    std::vector<testkit::Client> silent;
    for (std::size_t i = 0; i < tls.nMaxHandshakes; ++i) {
        silent.emplace_back(port);
    }
    // Connections are accepted in order: this one comes while the silent ones fill the port.
    TlsClient beyond(port, Options());
    EXPECT_FALSE(beyond.Handshake());
    EXPECT_TRUE(log.WaitForLine(ClientLine(beyond.LocalPort(), "refused (too many TLS handshakes in progress)")));
    EXPECT_EQ(stats.Port(port).nRefused, 1u);

    const int nLeaving = silent.front().LocalPort();
    silent.front().Close();
    ASSERT_TRUE(log.WaitForLine(ClientLine(nLeaving, "TLS handshake failed ("), 10s, true));
    TlsClient next(port, Options());
    EXPECT_TRUE(next.Handshake());
    EXPECT_TRUE(log.WaitForLine(NewClient(next.LocalPort())));
    server.Stop();
}

// A scan's failed handshakes share the limit of the refusal lines: at most ten lines in any
// second, the rest counted. Every failure is either logged or counted.
TEST_F(TlsRoutes, FailedHandshakesAreLoggedAtMostTenASecond)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    constexpr std::size_t kScans = 100;
    const auto start = std::chrono::steady_clock::now();
    std::vector<testkit::Client> scans;
    for (std::size_t i = 0; i < kScans; ++i) {
        scans.emplace_back(port).SendBytes("GET / HTTP/1.0\r\n\r\n");
    }
    std::size_t nLogged = 0;
    unsigned long long nCounted = 0;
    const auto accounted = [&] {
        nLogged = 0;
        nCounted = 0;
        for (const std::string& line : m_log.Lines()) {
            unsigned long long n = 0;
            if (line.find("TLS handshake failed (") != std::string::npos) {
                ++nLogged;
            } else if (std::sscanf(line.c_str(), "%llu further refused connections not logged", &n) == 1) {
                nCounted += n;
            }
        }
        return nLogged + nCounted == kScans;
    };
    ASSERT_TRUE(testkit::WaitUntil(accounted, 60s)) << nLogged << " logged, " << nCounted << " counted";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(nLogged, 10u * static_cast<std::size_t>(seconds.count() + 2)) << "in " << seconds.count() << " s";
}

// A handshake whose last flight arrives as its time runs out has one outcome: both completions
// are made ready for the same turn of the relay's loop, which this test drives itself.
TEST_F(TlsRoutes, HandshakeThatFinishesAsItsTimeRunsOutHasOneOutcome)
{
    namespace asio = boost::asio;
    std::string fault;
    std::optional<asio::ssl::context> made = MakeTlsContext(Settings({1}, false), fault);
    ASSERT_TRUE(made) << fault;
    const auto context = std::make_shared<asio::ssl::context>(std::move(*made));
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const int port = acceptor.local_endpoint().port();
    // The handshake's steps must all fit within its time; a slow machine gets a longer one.
    for (auto timeout = 250ms; timeout <= 16s; timeout *= 2) {
        TlsClient client(port, Options());
        const auto before = std::chrono::steady_clock::now();
        auto session = std::make_shared<CTlsSession>(acceptor.accept(), context);
        std::vector<CTlsSession::Outcome> outcomes;
        session->Handshake(timeout, [&outcomes](CTlsSession::Outcome outcome, const std::string&) {
            outcomes.push_back(outcome);
        });
        const auto expiry = std::chrono::steady_clock::now() + timeout;  // the timer's, or later
        // The relay takes in only what has arrived before each step of the client; it has not read
        // the client's last flight when the client is done.
        TlsClient::Step step = TlsClient::Step::Pending;
        while ((step = client.HandshakeStep()) == TlsClient::Step::Pending &&
               std::chrono::steady_clock::now() < before + timeout) {
            io.poll();
        }
        const bool bInTime = std::chrono::steady_clock::now() < before + timeout;
        if (step != TlsClient::Step::Done || !outcomes.empty() || !bInTime) {
            session->Close();
            io.poll();
            continue;
        }
        while (std::chrono::steady_clock::now() <= expiry) {
            std::this_thread::sleep_for(5ms);
        }
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (outcomes.empty() && std::chrono::steady_clock::now() < giveUp) {
            io.run_one_for(100ms);
        }
        io.poll();
        ASSERT_EQ(outcomes.size(), 1u);
        const bool bSecured = outcomes.front() == CTlsSession::Outcome::Secured;
        EXPECT_TRUE(bSecured || outcomes.front() == CTlsSession::Outcome::TimedOut);
        EXPECT_EQ(session->GetStream().lowest_layer().is_open(), bSecured) << "secured: " << bSecured;
        session->Close();
        io.poll();
        return;
    }
    FAIL() << "no handshake finished within its time";
}

// Seeded lines of mixed sizes to more TLS clients than there are workers, beside plain ones: every
// client gets every byte in order, whichever worker encrypts for it, while some read in sips (their
// writes stop at a full socket and are taken up again) and others at once.
TEST_F(TlsRoutes, ManyTlsClientsAcrossWorkersGetTheirBytesInOrder)
{
    const auto [plainPort, tlsPort] = TwoFreePorts();
    Start({{"1_1", plainPort}, {"1_1", tlsPort}}, Settings({tlsPort}, false));
    std::vector<testkit::Client> plain;
    for (int i = 0; i < 2; ++i) {
        plain.emplace_back(plainPort);
        ASSERT_TRUE(m_log.WaitForLine(NewClient(plain.back().LocalPort())));
    }
    const std::size_t nSecure = 3 * CTlsWorkers::DefaultCount() + 1;
    std::vector<TlsClient> secure;
    for (std::size_t i = 0; i < nSecure; ++i) {
        secure.push_back(ConnectTls(tlsPort, Options()));
    }

    const unsigned seed = 20261230;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    std::string sent;
    for (int i = 0; i < 1500; ++i) {
        const bool bLarge = random() % 250 == 0;
        std::string line(bLarge ? 40'000 + random() % 200'000 : 1 + random() % 1500, '\0');
        for (char& ch : line) {
            ch = static_cast<char>(random());
        }
        sent += line;
        lines.push_back(std::move(line));
    }

    std::vector<std::string> gotPlain(plain.size());
    std::vector<std::string> gotTls(secure.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        readers.emplace_back([&, i] { gotPlain[i] = plain[i].ReadExactly(sent.size(), 60s); });
    }
    for (std::size_t i = 0; i < secure.size(); ++i) {
        readers.emplace_back([&, i] {
            if (i % 2 == 0) {
                gotTls[i] = secure[i].ReadExactly(sent.size(), 60s);
                return;
            }
            const std::size_t nSip = 4096 * (i + 1);
            while (gotTls[i].size() < sent.size()) {
                const std::string part = secure[i].ReadExactly(std::min(nSip, sent.size() - gotTls[i].size()), 60s);
                if (part.empty()) {
                    return;
                }
                gotTls[i] += part;
            }
        });
    }
    for (const std::string& line : lines) {
        Send(1, 1, line);
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (const std::string& got : gotPlain) {
        EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    }
    for (std::size_t i = 0; i < gotTls.size(); ++i) {
        EXPECT_TRUE(gotTls[i] == sent) << "TLS client " << i << ": " << gotTls[i].size() << " of " << sent.size()
                                       << " bytes";
    }
    EXPECT_EQ(m_log.Count("client ip = "), 0u) << ::testing::PrintToString(m_log.Lines());
}

// Clients that reset their connection while lines for them are being encrypted are dropped with
// one line each, and the lines' blocks outlive the drop for as long as a worker reads them; the
// client that reads on gets every byte.
#if !defined(_WIN32)
// OpenSSL writes to the client's socket itself, and such a write to a client that has gone raises
// SIGPIPE: a program that left SIGPIPE at its default (the desktop program) would end. Serving a TLS
// route ignores it for the process before the first handshake.
TEST_F(TlsRoutes, ServingTlsKeepsSigpipeFromEndingTheProgram)
{
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &saved), 0);
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::sigaction(SIGPIPE, &saved, nullptr);
}
#endif

TEST_F(TlsRoutes, TlsClientsResetDuringTheirEncryptionAreDroppedOnce)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    TlsClient reader = ConnectTls(port, Options());
    std::vector<std::optional<TlsClient>> doomed;
    std::vector<int> doomedPorts;
    for (int i = 0; i < 8; ++i) {
        doomed.emplace_back(ConnectTls(port, Options()));
        doomedPorts.push_back(doomed.back()->LocalPort());
    }

    const unsigned seed = 20261231;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string sent;
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        std::string line(100'000 + random() % 150'000, '\0');
        for (char& ch : line) {
            ch = static_cast<char>(random());
        }
        sent += line;
        lines.push_back(std::move(line));
    }
    std::string got;
    std::thread reading([&] { got = reader.ReadExactly(sent.size(), 60s); });
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Send(1, 1, lines[i]);
        // One client after another reads a little of what is on its way, then resets.
        if (i % 5 == 4 && !doomed.empty()) {
            TlsClient& client = *doomed.back();
            EXPECT_FALSE(client.ReadExactly(1000).empty());
            ResetOnClose(client.fd());
            doomed.pop_back();
        }
    }
    reading.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    for (const int doomedPort : doomedPorts) {
        EXPECT_TRUE(testkit::WaitUntil(
            [&] {
                return m_log.Count(ClientLine(doomedPort, "failed to send data, disconnected")) +
                           m_log.Count(ClientLine(doomedPort, "disconnected")) >=
                       1;
            },
            30s))
            << doomedPort;
    }
    Send(1, 1, "after");
    EXPECT_EQ(reader.ReadExactly(5), "after");
    EXPECT_EQ(m_log.Count("client ip = "), doomedPorts.size()) << ::testing::PrintToString(m_log.Lines());
}

// Clients that read, but too slowly, fall 32 MiB behind and are dropped by the network thread while
// their worker still encrypts lines for them: those lines (made to measure, freed once released)
// must outlive the drop until the worker is done. The client that keeps up gets every byte.
TEST_F(TlsRoutes, TlsClientsDroppedWhileTheirWorkerEncryptsForThem)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    TlsClient reader = ConnectTls(port, Options());
    std::vector<TlsClient> slow;
    std::vector<int> slowPorts;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(ConnectTls(port, Options()));
        slowPorts.push_back(slow.back().LocalPort());
    }
    const unsigned seed = 20261229;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    std::string sent;
    while (sent.size() < (48u << 20)) {
        std::string line(70'000 + random() % 200'000, '\0');
        for (char& ch : line) {
            ch = static_cast<char>(random());
        }
        sent += line;
        lines.push_back(std::move(line));
    }
    std::atomic<bool> bSending{true};
    std::atomic<std::size_t> nGot{0};
    std::string got;
    std::thread reading([&] {
        while (got.size() < sent.size()) {
            const std::string part = reader.ReadExactly(std::min<std::size_t>(1u << 20, sent.size() - got.size()), 30s);
            if (part.empty()) {
                return;
            }
            got += part;
            nGot = got.size();
        }
    });
    std::vector<std::thread> sipping;
    for (TlsClient& client : slow) {
        // Each sip leaves room for another write: writes keep going to the worker until the drop.
        sipping.emplace_back([&] {
            while (bSending && !client.ReadExactly(4096, 1s).empty()) {
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // The reader is kept within 8 MiB of what was sent, far from its own drop.
    std::size_t nSent = 0;
    for (const std::string& line : lines) {
        ASSERT_TRUE(testkit::WaitUntil([&] { return nSent - nGot < (8u << 20); }, 30s)) << nGot << " of " << nSent;
        Send(1, 1, line);
        nSent += line.size();
    }
    reading.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    for (const int slowPort : slowPorts) {
        EXPECT_TRUE(m_log.WaitForLine(ClientLine(slowPort, "failed to send data, disconnected"), 30s)) << slowPort;
    }
    bSending = false;
    for (std::thread& thread : sipping) {
        thread.join();
    }
    EXPECT_EQ(m_log.Count("client ip = "), slowPorts.size()) << ::testing::PrintToString(m_log.Lines());
}

// Stop while the workers are busy with clients that do not read: it returns, every connection is
// closed, and nothing is logged for the clients.
TEST_F(TlsRoutes, StopWhileWorkersHoldWorkClosesEveryClient)
{
    const int port = testkit::FreePort();
    Start({{"1_1", port}}, Settings({port}, false));
    std::vector<TlsClient> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(ConnectTls(port, Options()));
    }
    const std::string line(200'000, 'x');
    for (int i = 0; i < 40; ++i) {
        Send(1, 1, line);
    }
    // The first bytes show that the workers are at it.
    for (TlsClient& client : clients) {
        ASSERT_EQ(client.ReadExactly(1000), std::string(1000, 'x'));
    }
    ASSERT_EQ(m_server.Stop(), 1);
    m_bRunning = false;
    for (TlsClient& client : clients) {
        std::string got;
        EXPECT_TRUE(client.ReadUntilClosed(got, 30s));
        EXPECT_LT(got.size(), 40 * line.size());
    }
    EXPECT_EQ(m_log.Count("client ip = "), 0u) << ::testing::PrintToString(m_log.Lines());
}

} // namespace
