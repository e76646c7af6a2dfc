// The headless relay reloaded with SIGHUP while a client is connected: the settings change in
// place, and the client keeps its connection and every punch.

#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/MqttKit.h"
#include "tests/RelayChild.h"
#include "tests/ReloadStorm.h"
#include "tests/TestKit.h"
#include "tests/TlsKit.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kDevice = 1;
constexpr int kEmployee = 7;

// A client that checks the server against this CA and presents no certificate.
testkit::TlsClientOptions TrustingOnly(const fs::path& ca)
{
    testkit::TlsClientOptions options;
    options.ca = ca;
    return options;
}

// The position in the state file of [database] resume=1 in dir; 0 without one.
int StoredPosition(const fs::path& dir)
{
    std::ifstream state(dir / "Relayvane.state");
    for (std::string line; std::getline(state, line);) {
        if (line.starts_with("position=")) {
            return std::stoi(line.substr(9));
        }
    }
    return 0;
}

// A relay on a fresh attendance database with route 1_1 on `port`; the log lines it wrote before
// a reload are counted so that the reload's own can be told apart.
struct ReloadFixture {
    explicit ReloadFixture(int port) : db(dir.path() / "attendance.db")
    {
        db.CreateTables();
        db.AddDevice({kDevice, 1, "Gate", "10.1.2.3"});
        db.AddEmployee({kEmployee, "Ann"});
        testkit::WriteOneRouteSettings(port);
    }

    void Start() { relay.emplace(RELAYVANE_BINARY, dir.path()); }

    // Sends SIGHUP and waits for the reload's line; its text after the time stamp.
    std::string Reload()
    {
        const std::size_t before = relay->CountLines("Reload applied: ");
        ::kill(relay->Pid(), SIGHUP);
        if (!relay->WaitForLines("Reload applied: ", before + 1, 10s)) {
            return "no reload line";
        }
        const std::string line = relay->LinesWith("Reload applied: ").at(before);
        return line.substr(line.find("Reload applied: "));
    }

    // The log lines from line `from` on.
    std::vector<std::string> LinesFrom(std::size_t from) const
    {
        std::vector<std::string> lines = relay->LinesWith("");
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
    }

    std::string Punch(int id)
    {
        db.AddPunches({{id, kDevice, kEmployee}});
        return db.LineFor({id, kDevice, kEmployee});
    }

    testkit::ScopedWorkDir dir;
    testkit::AttendanceDb db;
    std::optional<testkit::RelayChild> relay;
};

// Every punch committed during the storm reached the consumer once and in order.
void ExpectEveryPunchOnceInOrder(const testkit::StormDelivery& got, const testkit::ReloadStormResult& result)
{
    EXPECT_EQ(got.nLost, 0u) << result.strLog;
    EXPECT_EQ(got.nDuplicated, 0u) << result.strLog;
    EXPECT_TRUE(got.bInOrder) << result.strLog;
    EXPECT_EQ(got.nReceived, result.nCommitted);
}

// The storm ran, and the TCP client stayed connected throughout and got every punch.
void ExpectClientKeptThroughTheStorm(const testkit::ReloadStormResult& result)
{
    EXPECT_GT(result.nCommitted, 0u);
    ExpectEveryPunchOnceInOrder(result.client, result);
    EXPECT_EQ(result.nDisconnects, 0u) << result.strLog;
    // Signals that arrive during a reload are taken together, so fewer may be applied than sent.
    EXPECT_GE(result.nReloadsApplied, 2u) << result.strLog;
    EXPECT_EQ(result.strLog.find("disconnected"), std::string::npos) << result.strLog;
}

TEST(Reload, ClientKeepsEveryPunchOnceAndInOrderAcrossAReloadStorm)
{
    const testkit::ReloadStormResult result =
        testkit::RunReloadStorm({RELAYVANE_BINARY, 3s, 100ms, 300});
    ASSERT_TRUE(result.bStarted) << result.strLog;
    ExpectClientKeptThroughTheStorm(result);
}

// Every reload changes the topic, the client id stays: the new publisher takes over from the old
// one without either losing a line to the broker's taking the session from the other.
TEST(Reload, SubscriberGetsEveryPunchOnceAndInOrderWhileEveryReloadChangesMqtt)
{
    testkit::ReloadStormOptions options{RELAYVANE_BINARY, 3s, 100ms, 300};
    options.bMqtt = true;
    const testkit::ReloadStormResult result = testkit::RunReloadStorm(options);
    ASSERT_TRUE(result.bStarted) << result.strLog;
    ExpectClientKeptThroughTheStorm(result);
    ExpectEveryPunchOnceInOrder(result.mqtt, result);
    EXPECT_EQ(result.strLog.find("MQTT connection lost"), std::string::npos) << result.strLog;
    EXPECT_EQ(result.strLog.find("MQTT stopped with"), std::string::npos) << result.strLog;
}

TEST(Reload, WithoutAChangeChangesNothing)
{
    const int port = testkit::FreePort();
    ReloadFixture fixture(port);
    fixture.Start();
    testkit::Client client = testkit::ConnectWithin(port);
    const int id = testkit::PunchUntilReceived(fixture.db, client, 1, kDevice, kEmployee, 20s);
    ASSERT_NE(id, 0) << fixture.relay->Log();

    const std::size_t before = fixture.relay->LinesWith("").size();
    EXPECT_EQ(fixture.Reload(), "Reload applied: nothing");
    const std::vector<std::string> after = fixture.LinesFrom(before);
    ASSERT_EQ(after.size(), 1u) << fixture.relay->Log();

    const std::string line = fixture.Punch(id + 1);
    EXPECT_EQ(client.ReadExactly(line.size()), line);
    EXPECT_EQ(client.ReadFor(300ms), "");
    EXPECT_FALSE(testkit::PeerCloses(client.fd(), 0ms));
}

TEST(Reload, ChangedAllowListClosesTheClientsItRefuses)
{
    const int port = testkit::FreePort();
    ReloadFixture fixture(port);
    fixture.Start();
    testkit::Client refused = testkit::ConnectWithin(port);
    testkit::Client kept("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(fixture.relay->WaitForLines("new client", 2, 10s)) << fixture.relay->Log();
    const int id = testkit::PunchUntilReceived(fixture.db, kept, 1, kDevice, kEmployee, 20s);
    ASSERT_NE(id, 0) << fixture.relay->Log();

    ASSERT_TRUE(profile::WriteString("network", "allow", "127.0.0.2"));
    EXPECT_EQ(fixture.Reload(), "Reload applied: allow; 1 client refused");
    EXPECT_EQ(fixture.relay->CountLines("client ip = 127.0.0.1, port = " + std::to_string(refused.LocalPort()) +
                                        " refused"),
              1u)
        << fixture.relay->Log();
    EXPECT_TRUE(refused.ReadUntilClosed().has_value());

    const std::string line = fixture.Punch(id + 1);
    EXPECT_EQ(kept.ReadExactly(line.size()), line);
    // A new client from the refused address is refused at the door.
    testkit::Client late(port);
    EXPECT_EQ(late.ReadUntilClosed(), "");
}

TEST(Reload, RouteMovedToAnotherPortIsServedThere)
{
    const int oldPort = testkit::FreePort();
    const int newPort = testkit::FreePort();
    ReloadFixture fixture(oldPort);
    fixture.Start();
    testkit::Client old = testkit::ConnectWithin(oldPort);
    const int id = testkit::PunchUntilReceived(fixture.db, old, 1, kDevice, kEmployee, 20s);
    ASSERT_NE(id, 0) << fixture.relay->Log();

    ASSERT_TRUE(profile::WriteString("network", "LISTEN_PORT0", std::to_string(newPort)));
    EXPECT_EQ(fixture.Reload(), "Reload applied: routes; port " + std::to_string(newPort) + " opened, port " +
                                    std::to_string(oldPort) + " closed");
    EXPECT_EQ(fixture.relay->CountLines("Port " + std::to_string(newPort) + " listen successed"), 1u);
    EXPECT_TRUE(old.ReadUntilClosed().has_value());
    testkit::Client moved(newPort);
    ASSERT_TRUE(fixture.relay->WaitForLines("new client, ip = 127.0.0.1, port = " +
                                                std::to_string(moved.LocalPort()),
                                            1, 10s));
    // The scanner went on from where it was: the next punch is the next line.
    const std::string line = fixture.Punch(id + 1);
    EXPECT_EQ(moved.ReadExactly(line.size()), line);
    EXPECT_THROW(testkit::Client{oldPort}, std::runtime_error);
}

// Copies a file over another by a rename, as a certificate tool replaces its files.
void Replace(const fs::path& from, const fs::path& to)
{
    fs::copy_file(from, fs::path(to) += ".new", fs::copy_options::overwrite_existing);
    fs::rename(fs::path(to) += ".new", to);
}

// Punches until the TLS client reads one; the id of the last punch, 0 on timeout.
int PunchUntilSecureReceived(ReloadFixture& fixture, testkit::TlsClient& client, int nextId)
{
    for (int id = nextId; id < nextId + 20; ++id) {
        const std::string line = fixture.Punch(id);
        if (client.ReadExactly(line.size(), 1500ms) == line) {
            return id;
        }
    }
    return 0;
}

TEST(Reload, CertificateChangeAppliesToNewHandshakesOnly)
{
    const int port = testkit::FreePort();
    ReloadFixture fixture(port);
    const testkit::TestCa first(fixture.dir.path() / "first", "first");
    const testkit::TestCa second(fixture.dir.path() / "second", "second");
    const fs::path cert = fixture.dir.path() / "server.crt";
    const fs::path key = fixture.dir.path() / "server.key";
    Replace(first.certFile, cert);
    Replace(first.keyFile, key);
    ASSERT_TRUE(profile::WriteString("tls", "ports", std::to_string(port)));
    ASSERT_TRUE(profile::WriteString("tls", "cert", "server.crt"));
    ASSERT_TRUE(profile::WriteString("tls", "key", "server.key"));
    fixture.Start();
    ASSERT_TRUE(fixture.relay->WaitForLines(" listen successed", 1, 10s)) << fixture.relay->Log();
    testkit::TlsClient established(port, TrustingOnly(first.caFile));
    ASSERT_TRUE(established.Handshake());
    int id = PunchUntilSecureReceived(fixture, established, 1);
    ASSERT_NE(id, 0) << fixture.relay->Log();

    Replace(second.certFile, cert);
    Replace(second.keyFile, key);
    EXPECT_EQ(fixture.Reload(), "Reload applied: nothing; tls files loaded");
    {
        testkit::TlsClient trustsTheOld(port, TrustingOnly(first.caFile));
        EXPECT_FALSE(trustsTheOld.Handshake());
    }
    testkit::TlsClient renewed(port, TrustingOnly(second.caFile));
    ASSERT_TRUE(renewed.Handshake());
    ASSERT_TRUE(fixture.relay->WaitForLines("new client", 2, 10s)) << fixture.relay->Log();
    std::string line = fixture.Punch(++id);
    EXPECT_EQ(established.ReadExactly(line.size()), line);
    EXPECT_EQ(renewed.ReadExactly(line.size()), line);

    // A certificate that does not load leaves the ports serving with the one they have.
    fixture.dir.WriteFile("server.crt", "not a certificate");
    EXPECT_EQ(fixture.Reload(), "Reload applied: nothing; network settings kept");
    EXPECT_EQ(fixture.relay->CountLines("Reload keeps the ports as they were, TLS cannot start: "), 1u)
        << fixture.relay->Log();
    testkit::TlsClient afterFault(port, TrustingOnly(second.caFile));
    EXPECT_TRUE(afterFault.Handshake());
    line = fixture.Punch(++id);
    EXPECT_EQ(established.ReadExactly(line.size()), line);
    EXPECT_EQ(renewed.ReadExactly(line.size()), line);
}

// A port that changes between clear text and TLS, or whose bind list changes, is opened afresh:
// its clients are closed, and the new ones are served the way the settings now say.
TEST(Reload, PortSwitchedBetweenClearAndTlsOrReboundServesItsNewClients)
{
    const int port = testkit::FreePort();
    ReloadFixture fixture(port);
    const testkit::TestCa ca(fixture.dir.path() / "ca", "ca");
    Replace(ca.certFile, fixture.dir.path() / "server.crt");
    Replace(ca.keyFile, fixture.dir.path() / "server.key");
    fixture.Start();
    testkit::Client clear = testkit::ConnectWithin(port);
    int id = testkit::PunchUntilReceived(fixture.db, clear, 1, kDevice, kEmployee, 20s);
    ASSERT_NE(id, 0) << fixture.relay->Log();
    const std::string reopened = "port " + std::to_string(port) + " reopened";
    // A new TLS client finishes its handshake and is served the next punch.
    const auto servedSecurely = [&](testkit::TlsClient& client) {
        return client.Handshake() && (id = PunchUntilSecureReceived(fixture, client, id + 1)) != 0;
    };

    ASSERT_TRUE(profile::WriteString("tls", "ports", std::to_string(port)));
    ASSERT_TRUE(profile::WriteString("tls", "cert", "server.crt"));
    ASSERT_TRUE(profile::WriteString("tls", "key", "server.key"));
    EXPECT_EQ(fixture.Reload(), "Reload applied: tls; tls files loaded, " + reopened);
    EXPECT_TRUE(clear.ReadUntilClosed().has_value());
    {
        testkit::TlsClient secure(port, TrustingOnly(ca.caFile));
        ASSERT_TRUE(servedSecurely(secure)) << fixture.relay->Log();

        ASSERT_TRUE(profile::WriteString("network", "bind", "127.0.0.1"));
        EXPECT_EQ(fixture.Reload(), "Reload applied: bind; tls files loaded, " + reopened);
        std::string got;
        EXPECT_TRUE(secure.ReadUntilClosed(got));
    }
    testkit::TlsClient rebound(port, TrustingOnly(ca.caFile));
    ASSERT_TRUE(servedSecurely(rebound)) << fixture.relay->Log();

    ASSERT_TRUE(profile::WriteString("tls", "ports", ""));
    EXPECT_EQ(fixture.Reload(), "Reload applied: tls; " + reopened);
    std::string got;
    EXPECT_TRUE(rebound.ReadUntilClosed(got));
    testkit::Client again = testkit::ConnectWithin(port);
    EXPECT_NE(testkit::PunchUntilReceived(fixture.db, again, id + 1, kDevice, kEmployee, 20s), 0)
        << fixture.relay->Log();
}

TEST(Reload, AnotherDatabaseIsScannedAfreshWhileTheClientStays)
{
    const int port = testkit::FreePort();
    ReloadFixture fixture(port);
    testkit::AttendanceDb other(fixture.dir.path() / "other.db");
    other.CreateTables();
    other.AddDevice({kDevice, 1, "Gate", "10.1.2.3"});
    other.AddEmployee({kEmployee, "Ann"});
    other.AddPunches({{500, kDevice, kEmployee}});
    fixture.Start();
    testkit::Client client = testkit::ConnectWithin(port);
    ASSERT_NE(testkit::PunchUntilReceived(fixture.db, client, 1, kDevice, kEmployee, 20s), 0)
        << fixture.relay->Log();

    ASSERT_TRUE(profile::WriteString("database", "dbname", "other.db"));
    EXPECT_EQ(fixture.Reload(), "Reload applied: database; database scanned afresh");
    ASSERT_TRUE(fixture.relay->WaitForLines("connect to database successed", 2, 10s)) << fixture.relay->Log();
    // What the other database held before is not sent; what it gets afterwards is.
    const int id = testkit::PunchUntilReceived(other, client, 501, kDevice, kEmployee, 20s);
    EXPECT_NE(id, 0) << fixture.relay->Log();
    EXPECT_EQ(fixture.relay->CountLines("ID = 500,"), 0u);
    EXPECT_FALSE(testkit::PeerCloses(client.fd(), 0ms));
}

// Polling alone (no change watch): a new scan_interval ends the pause in progress, and the scanner
// goes on from its position.
TEST(Reload, ScanIntervalAppliesToTheRunningScanner)
{
    const int port = testkit::FreePort();
    ReloadFixture fixture(port);
    ASSERT_TRUE(profile::WriteString("database", "watch_changes", "0"));
    fixture.Start();
    testkit::Client client = testkit::ConnectWithin(port);
    int id = testkit::PunchUntilReceived(fixture.db, client, 1, kDevice, kEmployee, 20s);
    ASSERT_NE(id, 0) << fixture.relay->Log();

    ASSERT_TRUE(profile::WriteString("database", "scan_interval", "3600"));
    EXPECT_EQ(fixture.Reload(), "Reload applied: scan_interval");
    // The pause that the reload ended is followed by one more cycle: punches until one waits.
    std::string waiting;
    for (int tries = 0; tries < 5 && waiting.empty(); ++tries) {
        const std::string line = fixture.Punch(++id);
        if (const std::string got = client.ReadFor(3s); got.empty()) {
            waiting = line;
        } else {
            ASSERT_EQ(got, line);
        }
    }
    ASSERT_FALSE(waiting.empty()) << fixture.relay->Log();

    ASSERT_TRUE(profile::WriteString("database", "scan_interval", "1"));
    EXPECT_EQ(fixture.Reload(), "Reload applied: scan_interval");
    EXPECT_EQ(client.ReadExactly(waiting.size(), 10s), waiting) << fixture.relay->Log();
    EXPECT_EQ(fixture.relay->CountLines("connect to database successed"), 1u);
}

TEST(Reload, MqttSettingsSwitchBetweenTwoLines)
{
    const int port = testkit::FreePort();
    ReloadFixture fixture(port);
    testkit::MosquittoBroker broker(fixture.dir.path() / "broker");
    testkit::MqttSubscriber subscriber(broker.Port(), "#");
    ASSERT_TRUE(subscriber.Connect());
    // The state file's writer holds each position back until the publisher of the moment has its
    // lines, so it must follow every publisher a reload swaps in.
    ASSERT_TRUE(profile::WriteString("database", "resume", "1"));
    fixture.Start();
    testkit::Client client = testkit::ConnectWithin(port);
    int id = testkit::PunchUntilReceived(fixture.db, client, 1, kDevice, kEmployee, 20s);
    ASSERT_NE(id, 0) << fixture.relay->Log();
    EXPECT_TRUE(subscriber.Messages().empty());

    // A reload that leaves [mqtt] as it was, or names settings that cannot be used, leaves the
    // publisher and its connection alone.
    struct Step {
        const char* what;
        std::string url;
        std::string topic;
        std::string expectedReload;
        std::string expectedTopic;  // empty: nothing published
        std::size_t nConnections;   // "MQTT connected to" lines so far
    };
    const std::string unusable = "ftp://127.0.0.1:1";
    const Step steps[] = {
        {"publishing on", broker.Url(), "", "Reload applied: mqtt", "relayvane/1/1", 1},
        {"another topic", broker.Url(), "site/%d/%d", "Reload applied: mqtt", "site/1/1", 2},
        {"unchanged", broker.Url(), "site/%d/%d", "Reload applied: nothing", "site/1/1", 2},
        {"unusable url", unusable, "site/%d/%d", "Reload applied: mqtt; mqtt settings kept", "site/1/1", 2},
        {"publishing off", "", "site/%d/%d", "Reload applied: mqtt", "", 2},
    };
    std::size_t nPublished = 0;
    for (const Step& step : steps) {
        ASSERT_TRUE(profile::WriteString("mqtt", "url", step.url));
        ASSERT_TRUE(profile::WriteString("mqtt", "topic", step.topic));
        EXPECT_EQ(fixture.Reload(), step.expectedReload) << step.what;
        const std::string line = fixture.Punch(++id);
        EXPECT_EQ(client.ReadExactly(line.size()), line) << step.what;
        if (step.expectedTopic.empty()) {
            // The TCP client has the line: a publisher still on would have had it as well.
            EXPECT_FALSE(subscriber.WaitForCount(nPublished + 1, 1s)) << step.what;
            continue;
        }
        ASSERT_TRUE(subscriber.WaitForCount(++nPublished)) << step.what << "\n" << fixture.relay->Log();
        EXPECT_EQ(subscriber.Messages().back(), (testkit::MqttMessage{step.expectedTopic, line})) << step.what;
        EXPECT_EQ(fixture.relay->CountLines("MQTT connected to"), step.nConnections) << step.what;
    }
    EXPECT_EQ(fixture.relay->CountLines("MQTT publishing not started: "), 1u) << fixture.relay->Log();
    EXPECT_EQ(fixture.relay->CountLines("MQTT connection lost"), 0u) << fixture.relay->Log();
    EXPECT_FALSE(testkit::PeerCloses(client.fd(), 0ms));
    EXPECT_TRUE(testkit::WaitUntil([&] { return StoredPosition(fixture.dir.path()) == id; }))
        << StoredPosition(fixture.dir.path()) << " against " << id;
}

// The broker's CA file was not there when the relay started, so nothing was published; a reload
// once it is there starts the publisher, though [mqtt] reads as it did.
TEST(Reload, PublisherThatCouldNotStartStartsOnceItsFileIsThere)
{
    const int port = testkit::FreePort();
    ReloadFixture fixture(port);
    testkit::BrokerOptions options;
    options.bTls = true;
    testkit::MosquittoBroker broker(fixture.dir.path() / "broker", options);
    testkit::MqttSubscriber subscriber(broker.Port(), "#");
    ASSERT_TRUE(subscriber.Connect());
    const fs::path ca = fixture.dir.path() / "broker-ca.pem";
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.TlsPort());
    ASSERT_TRUE(profile::WriteString("mqtt", "url", url));
    ASSERT_TRUE(profile::WriteString("mqtt", "ca", ca.string()));
    fixture.Start();
    testkit::Client client = testkit::ConnectWithin(port);
    int id = testkit::PunchUntilReceived(fixture.db, client, 1, kDevice, kEmployee, 20s);
    ASSERT_NE(id, 0) << fixture.relay->Log();
    EXPECT_EQ(fixture.relay->CountLines("MQTT publishing not started: cannot read the TLS file"), 1u)
        << fixture.relay->Log();

    // Still not there: said again, and the TCP routes go on alone.
    EXPECT_EQ(fixture.Reload(), "Reload applied: mqtt; mqtt settings kept");
    EXPECT_EQ(fixture.relay->CountLines("MQTT publishing not started: cannot read the TLS file"), 2u)
        << fixture.relay->Log();

    Replace(broker.Ca().caFile, ca);
    EXPECT_EQ(fixture.Reload(), "Reload applied: mqtt");
    ASSERT_TRUE(fixture.relay->WaitForLines("MQTT connected to " + url, 1, 20s)) << fixture.relay->Log();
    const std::string line = fixture.Punch(++id);
    EXPECT_EQ(client.ReadExactly(line.size()), line);
    ASSERT_TRUE(subscriber.WaitForCount(1)) << fixture.relay->Log();
    EXPECT_EQ(subscriber.Messages().back(), (testkit::MqttMessage{"relayvane/1/1", line}));

    // Now running with these settings, a reload leaves it alone.
    EXPECT_EQ(fixture.Reload(), "Reload applied: nothing");
    EXPECT_EQ(fixture.relay->CountLines("MQTT connected to"), 1u) << fixture.relay->Log();
}

} // namespace
