// TLS routes on real loopback sockets with OpenSSL clients: who gets lines with and without a
// CA to check clients against, handshakes that fail or stall, byte-exact delivery beside plain
// clients, the drop of a TLS client that stopped reading, and files that cannot be used.

#include "server/ServerStats.h"
#include "server/TCPServer.h"
#include "tests/TestKit.h"
#include "tests/TlsKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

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
        tls.ports = std::move(ports);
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
        {"CA configured, no client certificate", true, NoCertificate, false},
        {"CA configured, certificate from another CA", true, otherCert, false},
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
            ASSERT_TRUE(log.WaitForLine(ClientLine(clientPort, "refused")));
            server.Send(1, 1, line.data(), line.size());
            std::string got;
            EXPECT_TRUE(client.ReadUntilClosed(got));
            EXPECT_EQ(got, "");
            EXPECT_EQ(log.Count(NewClient(clientPort)), 0u);
        }
        EXPECT_EQ(witness.ReadExactly(line.size()), line);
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
// its handshake is under way and once it is served.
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
    EXPECT_EQ(m_log.Count("client ip = "), 0u);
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

} // namespace
