// Publishing into a real broker: mosquitto started by the tests on a free loopback port.
#include "app/RunController.h"
#include "base/MqttStats.h"
#include "server/mqtt/MqttConnection.h"
#include "server/mqtt/MqttPublisher.h"
#include "server/mqtt/SocketWait.h"
#include "tests/AttendanceDb.h"
#include "tests/MqttKit.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <mosquitto.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testkit::MqttMessage;
using testkit::MqttSubscriber;
using testkit::MosquittoBroker;

class MqttBrokerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure()) {
            for (const std::string& line : log.Lines()) {
                std::printf("log: %s\n", line.c_str());
            }
            if (broker) {
                std::printf("broker log:\n%s\n", broker->Log().c_str());
            }
        }
    }

    void StartBroker(testkit::BrokerOptions options = {})
    {
        broker = std::make_unique<MosquittoBroker>(dir.path() / "broker", std::move(options));
    }

    MqttSettings Settings(int nQos = 1) const
    {
        MqttSettings settings;
        settings.strUrl = broker->Url();
        settings.strClientId = "relayvane-test";
        settings.nQos = nQos;
        return settings;
    }

    // A line as a scanner sends it: unique, with a byte of every kind the wire must keep.
    static std::string LineOf(int n)
    {
        return "ID : " + std::to_string(n) + std::string("\0\r\n\xff\xc3\xa9 ", 8) + "end";
    }

    testkit::ScopedWorkDir dir;
    testkit::RecordingLog log;
    std::unique_ptr<MosquittoBroker> broker;
};

TEST_F(MqttBrokerTest, EveryLineReachesItsTopicByteForByteAndInOrder)
{
    StartBroker();
    for (const int nQos : {0, 1}) {
        SCOPED_TRACE("qos " + std::to_string(nQos));
        MqttSubscriber subscriber(broker->Port(), "relayvane/#");
        ASSERT_TRUE(subscriber.Connect());
        CMqttPublisher publisher(&log, Settings(nQos));
        ASSERT_EQ(publisher.Start(), 1);
        ASSERT_TRUE(log.WaitForLine("MQTT connected to " + broker->Url()));

        // Several controllers and doors, interleaved, a negative id among them.
        const std::pair<int, int> routes[] = {{1, 1}, {1, 2}, {2, 1}, {-1, 7}, {300, 4}};
        std::map<std::string, std::vector<std::string>> expected;
        const int nLines = 500;
        for (int n = 0; n < nLines; ++n) {
            const auto [nControl, nDoor] = routes[n % 5];
            const std::string line = LineOf(n);
            publisher.Send(nControl, nDoor, line.data(), line.size());
            expected["relayvane/" + std::to_string(nControl) + "/" + std::to_string(nDoor)].push_back(line);
        }
        ASSERT_TRUE(subscriber.WaitForCount(nLines));
        publisher.Stop();
        std::map<std::string, std::vector<std::string>> received;
        for (const MqttMessage& message : subscriber.Messages()) {
            received[message.topic].push_back(message.payload);
        }
        EXPECT_EQ(received, expected);
        EXPECT_EQ(log.Count("MQTT connection lost"), 0u);
    }
}

TEST_F(MqttBrokerTest, PersistentSubscriberGetsWhatItMissedWhileAway)
{
    StartBroker();
    MqttSubscriber subscriber(broker->Port(), "relayvane/3/+", "away-subscriber", true);
    ASSERT_TRUE(subscriber.Connect());
    subscriber.Disconnect();

    CMqttPublisher publisher(&log, Settings(1));
    ASSERT_EQ(publisher.Start(), 1);
    std::vector<MqttMessage> expected;
    for (int n = 0; n < 50; ++n) {
        const std::string line = LineOf(n);
        publisher.Send(3, n % 2, line.data(), line.size());
        publisher.Send(4, 1, line.data(), line.size());  // not subscribed to
        expected.push_back({"relayvane/3/" + std::to_string(n % 2), line});
    }
    publisher.Stop();  // the broker has them all once Stop has seen them acknowledged
    EXPECT_EQ(log.Count("MQTT stopped with"), 0u);

    ASSERT_TRUE(subscriber.Connect());
    ASSERT_TRUE(subscriber.WaitForCount(expected.size()));
    EXPECT_EQ(subscriber.Messages(), expected);
}

TEST_F(MqttBrokerTest, BrokerRestartLosesNoLineWhileLinesKeepComing)
{
    // Persistence keeps the subscriber's session, and what is queued for it, over the restart.
    testkit::BrokerOptions options;
    options.bPersistence = true;
    StartBroker(options);
    MqttSubscriber subscriber(broker->Port(), "relayvane/#", "restart-subscriber", true);
    ASSERT_TRUE(subscriber.Connect());
    CMqttPublisher publisher(&log, Settings(1));
    ASSERT_EQ(publisher.Start(), 1);
    ASSERT_TRUE(log.WaitForLine("MQTT connected to " + broker->Url()));

    std::atomic<int> nSent{0};
    std::jthread scanner([&](std::stop_token stop) {
        // A steady stream, as from a scanner: it never waits for the broker.
        while (!stop.stop_requested()) {
            const int n = nSent;
            const std::string line = LineOf(n);
            publisher.Send(n % 3, 1, line.data(), line.size());
            nSent = n + 1;
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(testkit::WaitUntil([&] { return subscriber.Messages().size() >= 100; }, 20s));
    broker->Stop();
    ASSERT_TRUE(log.WaitForLine("MQTT connection lost: " + broker->Url(), 10s, true));
    const int nSentWhileAway = nSent;
    ASSERT_TRUE(testkit::WaitUntil([&] { return nSent >= nSentWhileAway + 200; }, 20s));
    broker->Start();
    ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count("MQTT connected to ") == 2; }, 40s));
    const int nAfter = nSent;
    ASSERT_TRUE(testkit::WaitUntil([&] { return nSent >= nAfter + 100; }, 20s));
    scanner.request_stop();
    scanner.join();

    // Every line sent arrives; QoS 1 allows a line twice, so duplicates are counted, not failed.
    const int nTotal = nSent;
    std::set<std::string> distinct;
    auto allArrived = [&] {
        distinct.clear();
        for (const MqttMessage& message : subscriber.Messages()) {
            distinct.insert(message.payload);
        }
        return distinct.size() >= static_cast<std::size_t>(nTotal);
    };
    EXPECT_TRUE(testkit::WaitUntil(allArrived, 30s)) << distinct.size() << " of " << nTotal;
    std::map<std::string, int> firstSeen;
    std::map<std::string, int> lastOnTopic;
    std::size_t nDuplicates = 0;
    for (const MqttMessage& message : subscriber.Messages()) {
        const int n = std::stoi(message.payload.substr(5));
        EXPECT_EQ(message.topic, "relayvane/" + std::to_string(n % 3) + "/1");
        EXPECT_EQ(message.payload, LineOf(n));
        if (!firstSeen.emplace(message.payload, n).second) {
            ++nDuplicates;
            continue;
        }
        // First arrivals keep the order of Send on each topic.
        auto [last, inserted] = lastOnTopic.emplace(message.topic, n);
        EXPECT_TRUE(inserted || last->second < n) << message.topic << ": " << n << " after " << last->second;
        last->second = n;
    }
    EXPECT_EQ(firstSeen.size(), static_cast<std::size_t>(nTotal));
    std::printf("%d lines over a broker restart: %zu duplicates at the subscriber\n", nTotal, nDuplicates);
    RecordProperty("duplicates", static_cast<int>(nDuplicates));
    publisher.Stop();
}

TEST_F(MqttBrokerTest, WrongPasswordIsLoggedWithoutItAndRetried)
{
    testkit::BrokerOptions options;
    options.strUser = "relay";
    options.strPassword = "right-pa55";
    StartBroker(options);
    MqttSettings settings = Settings(1);
    settings.strUsername = "relay";
    settings.strPassword = "wrong-pa55";
    {
        CMqttPublisher publisher(&log, settings);
        ASSERT_EQ(publisher.Start(), 1);
        ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count("MQTT connection lost: ") >= 2; }, 20s));
        publisher.Stop();
    }
    const std::vector<std::string> lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "MQTT connection lost: " + broker->Url() +
                            " (Connection Refused: not authorised.), next try in 1 s");
    EXPECT_EQ(lines[1], "MQTT connection lost: " + broker->Url() +
                            " (Connection Refused: not authorised.), next try in 2 s");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
    }

    settings.strPassword = "right-pa55";
    CMqttPublisher publisher(&log, settings);
    ASSERT_EQ(publisher.Start(), 1);
    EXPECT_TRUE(log.WaitForLine("MQTT connected to " + broker->Url()));
}

TEST_F(MqttBrokerTest, TlsToABrokerWithATestCa)
{
    testkit::BrokerOptions options;
    options.bTls = true;
    StartBroker(options);
    MqttSubscriber subscriber(broker->Port(), "relayvane/#");
    ASSERT_TRUE(subscriber.Connect());
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker->TlsPort());

    // A CA that did not sign the broker's certificate: refused, logged, retried.
    const testkit::TestCa otherCa(dir.path(), "other");
    MqttSettings settings = Settings(1);
    settings.strUrl = url;
    settings.strCa = otherCa.caFile.string();
    {
        CMqttPublisher publisher(&log, settings);
        ASSERT_EQ(publisher.Start(), 1);
        ASSERT_TRUE(log.WaitForLine("MQTT connection lost: " + url, 20s, true));
        publisher.Send(1, 1, "never", 5);
    }
    EXPECT_EQ(log.Count("MQTT connected"), 0u);
    EXPECT_EQ(log.Lines().back(), "MQTT stopped with 1 lines not published to " + url);

    settings.strCa = broker->Ca().caFile.string();
    CMqttPublisher publisher(&log, settings);
    ASSERT_EQ(publisher.Start(), 1);
    ASSERT_TRUE(log.WaitForLine("MQTT connected to " + url, 20s));
    publisher.Send(5, 6, "over TLS", 8);
    ASSERT_TRUE(subscriber.WaitForCount(1));
    EXPECT_EQ(subscriber.Messages(), (std::vector<MqttMessage>{{"relayvane/5/6", "over TLS"}}));
}

// Whether poll reports any of `events` on fd within the timeout; reads nothing.
bool SocketShows(int fd, short events, std::chrono::milliseconds timeout = 10s)
{
    return testkit::WaitUntil(
        [&] {
            pollfd entry{fd, events, 0};
            return ::poll(&entry, 1, 10) == 1 && (entry.revents & events) != 0;
        },
        timeout);
}

// The broker closes the connection while lines are being handed to it, before the publisher has
// read the close: the first write after it is taken by the system, which the broker's host answers
// with a reset, and the next one fails (a broken pipe). That is a lost connection, whose lines go
// again on the next one, not a line the broker refused: dropped, it would count as settled, and the
// broker never had it.
TEST_F(MqttBrokerTest, WriteThatFailsAfterTheBrokerClosedLosesTheConnection)
{
    StartBroker();
    const MqttSettings settings = Settings(1);
    CMqttConnection connection(settings, *ParseBrokerUrl(settings.strUrl), 256);
    CWakeup wakeup;
    ASSERT_TRUE(testkit::WaitUntil([&] {
        const CWakeup::Ready ready = wakeup.Wait(connection.Socket(), connection.WantWrite(), 10ms);
        connection.Service(ready.bReadable, ready.bWritable);
        return connection.IsConnected() || connection.IsClosed();
    }));
    ASSERT_TRUE(connection.IsConnected()) << connection.ClosedReason();

    broker->Stop();
    ASSERT_TRUE(SocketShows(connection.Socket(), POLLRDHUP)) << "the broker's close never arrived";
    int nMid = 0;
    ASSERT_EQ(connection.Publish("relayvane/1/1", LineOf(1), 1, nMid), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(SocketShows(connection.Socket(), POLLERR | POLLHUP)) << "the reset never arrived";
    const int nResult = connection.Publish("relayvane/1/1", LineOf(2), 1, nMid);
    EXPECT_NE(nResult, MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(connection.IsClosed()) << "publish failed (" << MosquittoError(nResult)
                                       << ") on a connection that still counts as connected";
    EXPECT_FALSE(connection.IsConnected());
}

// Makes file the system's CAs for OpenSSL (its SSL_CERT_FILE) while it lives.
class ScopedSystemCaFile {
public:
    explicit ScopedSystemCaFile(const std::filesystem::path& file)
    {
        if (const char* pOld = std::getenv(kVariable)) {
            m_old = pOld;
        }
        ::setenv(kVariable, file.c_str(), 1);
    }
    ~ScopedSystemCaFile() { m_old ? ::setenv(kVariable, m_old->c_str(), 1) : ::unsetenv(kVariable); }
    ScopedSystemCaFile(const ScopedSystemCaFile&) = delete;
    ScopedSystemCaFile& operator=(const ScopedSystemCaFile&) = delete;

private:
    static constexpr const char* kVariable = "SSL_CERT_FILE";
    std::optional<std::string> m_old;
};

// Without ca the broker's certificate is checked against the system's CAs, which do not hold the
// test CA until OpenSSL's SSL_CERT_FILE names it; a client certificate, when set, is presented all
// the same.
TEST_F(MqttBrokerTest, ClientCertificateIsPresentedAlsoWithTheSystemsCas)
{
    testkit::BrokerOptions options;
    options.bTls = true;
    options.bRequireCertificate = true;
    StartBroker(options);
    MqttSubscriber subscriber(broker->Port(), "relayvane/#");
    ASSERT_TRUE(subscriber.Connect());
    const testkit::TestCa::Issued client = broker->Ca().IssueClient("relay");
    MqttSettings settings = Settings(1);
    settings.strUrl = "mqtts://127.0.0.1:" + std::to_string(broker->TlsPort());
    settings.strCert = client.certFile.string();
    settings.strKey = client.keyFile.string();
    {
        CMqttPublisher publisher(&log, settings);
        ASSERT_EQ(publisher.Start(), 1);
        ASSERT_TRUE(log.WaitForLine("MQTT connection lost: " + settings.strUrl, 20s, true));
    }
    EXPECT_EQ(log.Count("MQTT connected"), 0u);

    const ScopedSystemCaFile systemCas(broker->Ca().caFile);
    CMqttPublisher publisher(&log, settings);
    ASSERT_EQ(publisher.Start(), 1);
    ASSERT_TRUE(log.WaitForLine("MQTT connected to " + settings.strUrl, 20s));
    publisher.Send(5, 6, "with a certificate", 18);
    ASSERT_TRUE(subscriber.WaitForCount(1));
    EXPECT_EQ(subscriber.Messages(), (std::vector<MqttMessage>{{"relayvane/5/6", "with a certificate"}}));
    publisher.Stop();
}

TEST_F(MqttBrokerTest, StopPublishesWhatWaited)
{
    StartBroker();
    MqttSubscriber subscriber(broker->Port(), "relayvane/#");
    ASSERT_TRUE(subscriber.Connect());
    CMqttPublisher publisher(&log, Settings(1));
    ASSERT_EQ(publisher.Start(), 1);
    ASSERT_TRUE(log.WaitForLine("MQTT connected to " + broker->Url()));
    for (int n = 0; n < 100; ++n) {
        const std::string line = LineOf(n);
        publisher.Send(1, 1, line.data(), line.size());
    }
    publisher.Stop();
    EXPECT_EQ(log.Count("MQTT stopped with"), 0u);
    EXPECT_TRUE(subscriber.WaitForCount(100));
}

// A reload's hand-over under one client id: the new publisher, held, queues lines while the old one
// publishes its own and disconnects; released, it connects and publishes the rest. Each line once,
// in order, and the broker never takes the session from either.
TEST_F(MqttBrokerTest, HeldPublisherConnectsOnlyOnceReleasedAndTakesOverInOrder)
{
    StartBroker();
    for (const int nQos : {0, 1}) {
        SCOPED_TRACE("qos " + std::to_string(nQos));
        log.ClearLog();
        MqttSubscriber subscriber(broker->Port(), "relayvane/#");
        ASSERT_TRUE(subscriber.Connect());
        CMqttStats stats;
        std::vector<MqttMessage> expected;
        const auto send = [&](CMqttPublisher& publisher, int nFirst, int nLast) {
            for (int n = nFirst; n < nLast; ++n) {
                const std::string line = LineOf(n);
                publisher.Send(1, n % 3, line.data(), line.size());
                expected.push_back({"relayvane/1/" + std::to_string(n % 3), line});
            }
        };
        CMqttPublisher old(&log, Settings(nQos));
        old.SetStats(&stats);
        ASSERT_EQ(old.Start(), 1);
        ASSERT_TRUE(log.WaitForLine("MQTT connected to " + broker->Url()));
        send(old, 0, 300);

        CMqttPublisher next(&log, Settings(nQos));
        next.SetStats(&stats);
        ASSERT_EQ(next.Start(true), 1);
        send(next, 300, 600);
        old.Stop();
        // The old one published its lines; the new one neither connected nor reported.
        EXPECT_EQ(log.Count("MQTT stopped with"), 0u);
        ASSERT_TRUE(subscriber.WaitForCount(300));
        EXPECT_EQ(log.Count("MQTT connected to"), 1u);
        EXPECT_FALSE(stats.bPublishing);

        next.Release();
        EXPECT_TRUE(stats.bPublishing);
        send(next, 600, 700);
        ASSERT_TRUE(subscriber.WaitForCount(expected.size()));
        next.Stop();
        EXPECT_EQ(subscriber.Messages(), expected);
        EXPECT_EQ(log.Count("MQTT connected to"), 2u);
        EXPECT_EQ(log.Count("MQTT connection lost"), 0u);
    }
}

// A held publisher that is stopped before its release says what it did not publish and leaves the
// state it never reported alone.
TEST_F(MqttBrokerTest, HeldPublisherStoppedBeforeItsReleaseLeavesTheStatsAlone)
{
    StartBroker();
    CMqttStats stats;
    stats.Started("mqtt://elsewhere:1883");
    {
        CMqttPublisher publisher(&log, Settings(1));
        publisher.SetStats(&stats);
        ASSERT_EQ(publisher.Start(true), 1);
        const std::string line = LineOf(1);
        publisher.Send(1, 1, line.data(), line.size());
        publisher.Stop();
    }
    EXPECT_EQ(log.Count("MQTT stopped with 1 lines not published to " + broker->Url()), 1u);
    EXPECT_EQ(log.Count("MQTT connected to"), 0u);
    EXPECT_TRUE(stats.bPublishing);
    EXPECT_EQ(stats.Broker(), "mqtt://elsewhere:1883");
}

TEST_F(MqttBrokerTest, FullQueueDropsTheOldestAndLogsTheCount)
{
    // Nothing listens here: every line waits, until the queue is full.
    MqttSettings settings;
    settings.strUrl = "mqtt://127.0.0.1:" + std::to_string(testkit::FreePort());
    settings.strClientId = "relayvane-test";
    const std::string line(1024, 'p');
    const int nLines = 40 * 1024;  // 40 MiB of lines into a 32 MiB queue
    {
        CMqttPublisher publisher(&log, settings);
        ASSERT_EQ(publisher.Start(), 1);
        for (int n = 0; n < nLines; ++n) {
            publisher.Send(1, 1, line.data(), line.size());
        }
        ASSERT_TRUE(log.WaitForLine("MQTT queue full: ", 10s, true));
    }
    unsigned long long nDropped = 0;
    unsigned long long nLeft = 0;
    for (const std::string& text : log.Lines()) {
        unsigned long long n = 0;
        if (std::sscanf(text.c_str(), "MQTT queue full: %llu oldest lines dropped", &n) == 1) {
            nDropped += n;
        }
        std::sscanf(text.c_str(), "MQTT stopped with %llu lines not published", &nLeft);
    }
    EXPECT_EQ(nDropped + nLeft, static_cast<unsigned long long>(nLines));
    EXPECT_GT(nLeft * (line.size() + 64), 30ull << 20);  // the queue was filled to near its bound
    EXPECT_LE(nLeft * line.size(), 32ull << 20);
}

// The whole relay: punches in a SQLite database reach a routed TCP client and an MQTT subscriber.
TEST_F(MqttBrokerTest, PunchesReachBothTheTcpClientAndTheSubscriber)
{
    StartBroker();
    MqttSubscriber subscriber(broker->Port(), "site/#");
    ASSERT_TRUE(subscriber.Connect());
    testkit::AttendanceDb db(dir.path() / "attendance.db");
    db.CreateTables();
    db.AddDevice({1, 1, "Gate", "10.1.2.3"});
    db.AddDevice({2, 5, "Back door", "10.1.2.4"});  // routed to no TCP port
    db.AddEmployee({77, "Guest"});
    const int port = testkit::FreePort();
    dir.WriteFile("Relayvane.ini", "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" +
                                       std::to_string(port) +
                                       "\n[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=0\n"
                                       "[mqtt]\nurl=" + broker->Url() + "\ntopic=site/%d/%d\n");
    CRunController controller(&log);
    controller.Run();
    ASSERT_TRUE(controller.IsRunning());
    ASSERT_TRUE(log.WaitForLine("connect to database successed"));
    ASSERT_TRUE(log.WaitForLine("MQTT connected to " + broker->Url()));
    testkit::Client client(port);
    ASSERT_TRUE(log.WaitForLine("new client, ip = 127.0.0.1", 10s, true));

    // Punches written before the scanner's first look are taken as seen: warm up until one arrives.
    int nId = 1;
    std::string warmUp;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         warmUp.empty() && std::chrono::steady_clock::now() < deadline; ++nId) {
        db.AddPunches({{nId, 1, 77}});
        warmUp = client.ReadFor(500ms);
    }
    ASSERT_FALSE(warmUp.empty());
    // A slow first look can let two warm-up punches through: wait for the last at both ends.
    const std::string lastWarmUp = db.LineFor({nId - 1, 1, 77});
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         !warmUp.ends_with(lastWarmUp) && std::chrono::steady_clock::now() < deadline;) {
        warmUp += client.ReadFor(50ms);
    }
    ASSERT_TRUE(warmUp.ends_with(lastWarmUp));
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
            const std::vector<MqttMessage> messages = subscriber.Messages();
            return !messages.empty() && messages.back().payload == lastWarmUp;
        },
        20s));
    const std::size_t nWarmUp = subscriber.Messages().size();

    const std::vector<testkit::Punch> punches = {{nId, 1, 77}, {nId + 1, 2, 77}, {nId + 2, 1, 77}};
    db.AddPunches(punches);
    const std::string tcpExpected = db.LineFor(punches[0]) + db.LineFor(punches[2]);
    EXPECT_EQ(client.ReadExactly(tcpExpected.size()), tcpExpected);
    ASSERT_TRUE(subscriber.WaitForCount(nWarmUp + 3));
    const std::vector<MqttMessage> received = subscriber.Messages();
    EXPECT_EQ(std::vector<MqttMessage>(received.begin() + static_cast<std::ptrdiff_t>(nWarmUp), received.end()),
              (std::vector<MqttMessage>{{"site/1/1", db.LineFor(punches[0])},
                                        {"site/2/5", db.LineFor(punches[1])},
                                        {"site/1/1", db.LineFor(punches[2])}}));
    controller.Stop();
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(lines.back(), "TCP server stop succeed");
}

} // namespace
