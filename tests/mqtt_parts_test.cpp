// The parts of MQTT publishing that need no broker: settings, url, topic pattern, the queue, the
// hold during a burst, and the publisher's refusal of settings it cannot work with.
#include "server/mqtt/BurstGate.h"
#include "server/mqtt/MqttPublisher.h"
#include "server/mqtt/MqttQueue.h"
#include "server/mqtt/MqttSettings.h"
#include "server/mqtt/MqttTopic.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include "tests/HangingResolver.h"
#endif

namespace {

using namespace std::chrono_literals;

TEST(MqttSettingsTest, SectionIsReadWithItsDefaults)
{
    testkit::ScopedWorkDir dir;
    const MqttSettings none = ReadMqttSettings();
    EXPECT_TRUE(none.strUrl.empty());
    EXPECT_EQ(none.strTopic, "relayvane/%d/%d");
    EXPECT_EQ(none.nQos, 1);
    EXPECT_TRUE(none.strClientId.starts_with("relayvane-"));
    EXPECT_GT(none.strClientId.size(), std::string("relayvane-").size());

    dir.WriteFile("Relayvane.ini", "[mqtt]\nurl=mqtts://broker:8884\ntopic=site1/%d/%d/punch\nqos=0\n"
                                   "client_id=gate-relay\nusername=relay\npassword=s3cret\nca=ca.crt\n"
                                   "cert=c.crt\nkey=c.key\n");
    const MqttSettings all = ReadMqttSettings();
    EXPECT_EQ(all.strUrl, "mqtts://broker:8884");
    EXPECT_EQ(all.strTopic, "site1/%d/%d/punch");
    EXPECT_EQ(all.nQos, 0);
    EXPECT_EQ(all.strClientId, "gate-relay");
    EXPECT_EQ(all.strUsername, "relay");
    EXPECT_EQ(all.strPassword, "s3cret");
    EXPECT_EQ(all.strCa, "ca.crt");
    EXPECT_EQ(all.strCert, "c.crt");
    EXPECT_EQ(all.strKey, "c.key");
}

TEST(MqttSettingsTest, BrokerUrls)
{
    struct UrlCase {
        const char* url;
        const char* address;  // nullptr: refused
    };
    const UrlCase cases[] = {
        {"mqtt://127.0.0.1:1884", "mqtt://127.0.0.1:1884"},
        {"mqtt://broker", "mqtt://broker:1883"},
        {"mqtts://broker", "mqtts://broker:8883"},
        {"mqtts://broker.example:8884/", "mqtts://broker.example:8884"},
        {"mqtt://[::1]:1885", "mqtt://[::1]:1885"},
        {"mqtt://[::1]", "mqtt://[::1]:1883"},
        {"", nullptr},
        {"broker:1883", nullptr},
        {"http://broker:1883", nullptr},
        {"mqtt://", nullptr},
        {"mqtt://:1883", nullptr},
        {"mqtt://broker:", nullptr},
        {"mqtt://broker:0", nullptr},
        {"mqtt://broker:65536", nullptr},
        {"mqtt://broker:18a3", nullptr},
        {"mqtt://user:secret@broker:1883", nullptr},
        {"mqtt://broker:1883/topic", nullptr},
        {"mqtt://[::1:1883", nullptr},
        {"mqtt://[::1]x", nullptr},
    };
    for (const UrlCase& c : cases) {
        const std::optional<BrokerAddress> address = ParseBrokerUrl(c.url);
        if (c.address == nullptr) {
            EXPECT_FALSE(address) << c.url;
        } else {
            EXPECT_EQ(address ? address->Text() : "refused", c.address) << c.url;
        }
    }
}

TEST(MqttTopicTest, PatternTakesControllerThenDoor)
{
    struct TopicCase {
        const char* pattern;
        int nControlID;
        int nDoorID;
        const char* topic;
    };
    const TopicCase cases[] = {
        {"relayvane/%d/%d", 3, 1, "relayvane/3/1"},
        {"relayvane/%d/%d", -1, 2147483647, "relayvane/-1/2147483647"},
        {"%d-%d", -2147483647 - 1, 0, "-2147483648-0"},
        {"site/%d/door/%d/events", 12, 4, "site/12/door/4/events"},
        {"site/%d", 5, 6, "site/5"},
        {"all/punches", 5, 6, "all/punches"},
        {"%s/%d/%x/%d/%d/%n", 7, 8, "%s/7/%x/8/%d/%n"},  // only two ids are ever read
    };
    std::string topic = "left over";
    for (const TopicCase& c : cases) {
        CTopicPattern(c.pattern).Format(c.nControlID, c.nDoorID, topic);
        EXPECT_EQ(topic, c.topic) << c.pattern;
    }
}

std::vector<std::string> TakeAll(CMqttQueue& queue, std::vector<MqttLine>& lines)
{
    const std::size_t n = queue.Take(lines, 1000);
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < n; ++i) {
        payloads.push_back(lines[i].payload);
    }
    return payloads;
}

TEST(MqttQueueTest, LinesLeaveOnlyWhenConfirmedAndComeAgainAfterARewind)
{
    CMqttQueue queue;
    std::vector<MqttLine> lines;
    EXPECT_TRUE(queue.Push(1, 2, "a", 1));  // the first line wakes the publisher
    EXPECT_FALSE(queue.Push(1, 2, "bb", 2));
    EXPECT_FALSE(queue.Push(3, 4, "ccc", 3));
    EXPECT_EQ(TakeAll(queue, lines), (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_EQ(lines[2].nControlID, 3);
    EXPECT_EQ(lines[2].nDoorID, 4);
    EXPECT_FALSE(queue.HasUntaken());
    EXPECT_TRUE(queue.Push(5, 6, "dddd", 4));  // all taken: this one must wake it again

    // Acknowledged out of order: "ccc" is done, "a" and "bb" are not.
    queue.Confirm(lines[2].nSeq);
    EXPECT_EQ(queue.Size(), 3u);
    queue.Rewind();
    EXPECT_EQ(TakeAll(queue, lines), (std::vector<std::string>{"a", "bb", "dddd"}));
    for (std::size_t i = 0; i < 3; ++i) {
        queue.Confirm(lines[i].nSeq);
        queue.Confirm(lines[i].nSeq);  // a duplicate acknowledgement changes nothing
    }
    EXPECT_EQ(queue.Size(), 0u);
    queue.Rewind();
    EXPECT_TRUE(TakeAll(queue, lines).empty());
    EXPECT_EQ(queue.TakeDropped(), 0u);
}

TEST(MqttQueueTest, FullQueueDropsTheOldestAndCountsThem)
{
    const std::string line(100, 'x');
    const std::size_t nCost = sizeof(MqttLine) + 100;  // at least what one line costs
    CMqttQueue queue(10 * (nCost + 64));
    std::vector<MqttLine> lines;
    for (int i = 0; i < 5; ++i) {
        queue.Push(i, 0, line.data(), line.size());
    }
    ASSERT_EQ(queue.Take(lines, 2), 2u);  // lines 0 and 1 are with the broker
    for (int i = 5; i < 100; ++i) {
        queue.Push(i, 0, line.data(), line.size());
    }
    const std::size_t nKept = queue.Size();
    ASSERT_GT(nKept, 0u);
    ASSERT_LT(nKept, 100u);
    EXPECT_EQ(queue.TakeDropped(), 100u - nKept);
    EXPECT_EQ(queue.TakeDropped(), 0u);
    // What was kept are the newest lines, in order, and the next take starts at the oldest kept.
    const std::size_t nTaken = queue.Take(lines, 1000);
    ASSERT_EQ(nTaken, nKept);
    for (std::size_t i = 0; i < nTaken; ++i) {
        EXPECT_EQ(lines[i].nControlID, static_cast<int>(100 - nKept + i));
    }
    queue.Confirm(0);  // the broker acknowledges a dropped line late: nothing happens
    EXPECT_EQ(queue.Size(), nKept);
}

TEST(MqttBurstGateTest, LinesGoOnceTheBurstPausesOrAfterTheLongestHold)
{
    using namespace std::chrono_literals;
    const auto t0 = CBurstGate::Clock::time_point() + 1h;
    const auto quiet = CBurstGate::kQuiet;
    CBurstGate gate;
    EXPECT_TRUE(gate.MayPublish(t0, 0, false));  // nothing waits: nothing to hold
    EXPECT_EQ(gate.NextCheck(), CBurstGate::Clock::time_point::max());

    // A burst of three checks with new lines, then a pause: held until a quiet spell has passed
    // since the last new line was seen, and the wait ends exactly then.
    EXPECT_FALSE(gate.MayPublish(t0, 10, true));
    EXPECT_FALSE(gate.MayPublish(t0 + 5ms, 20, true));
    EXPECT_FALSE(gate.MayPublish(t0 + 10ms, 30, true));
    EXPECT_EQ(gate.NextCheck(), t0 + 10ms + quiet);
    EXPECT_FALSE(gate.MayPublish(t0 + 10ms + quiet - 1ms, 30, true));
    EXPECT_TRUE(gate.MayPublish(t0 + 10ms + quiet, 30, true));
    // Let go, everything waiting goes, even lines that come meanwhile (a QoS 1 window takes a
    // few passes); the next line after the queue emptied is held again.
    EXPECT_TRUE(gate.MayPublish(t0 + 40ms, 35, true));
    EXPECT_TRUE(gate.MayPublish(t0 + 45ms, 35, false));
    EXPECT_FALSE(gate.MayPublish(t0 + 50ms, 36, true));

    // A stream that never pauses is held no longer than the longest hold.
    const auto t1 = t0 + 1min;
    EXPECT_TRUE(gate.MayPublish(t1, 36, false));
    std::uint64_t nPushed = 36;
    auto now = t1;
    for (; now < t1 + CBurstGate::kMaxHold; now += 5ms) {
        ASSERT_FALSE(gate.MayPublish(now, ++nPushed, true)) << (now - t1).count();
        ASSERT_LE(gate.NextCheck(), t1 + CBurstGate::kMaxHold);
    }
    EXPECT_TRUE(gate.MayPublish(now, ++nPushed, true));
}

TEST(MqttPublisherTest, SettingsItCannotWorkWithAreRefusedWithTheirReason)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile("ca.crt", "not really a certificate, but readable");
    struct RefusalCase {
        const char* what;
        MqttSettings settings;
        const char* reason;
    };
    auto with = [](auto change) {
        MqttSettings settings;
        settings.strUrl = "mqtt://127.0.0.1:1883";
        settings.strClientId = "test";
        settings.strPassword = "pa55word";
        change(settings);
        return settings;
    };
    const RefusalCase cases[] = {
        {"bad url", with([](MqttSettings& s) { s.strUrl = "tcp://user:pa55word@host"; }),
         "the url must be mqtt://host:port or mqtts://host:port"},
        {"qos 2", with([](MqttSettings& s) { s.nQos = 2; }), "qos must be 0 or 1"},
        {"wildcard topic", with([](MqttSettings& s) { s.strTopic = "relayvane/#/%d"; }),
         "the topic relayvane/#/%d cannot be published to"},
        {"empty topic", with([](MqttSettings& s) { s.strTopic = ""; }), "the topic  cannot be published to"},
        // A settings file saved in a legacy code page: no broker takes a topic that is not UTF-8.
        {"topic not UTF-8", with([](MqttSettings& s) { s.strTopic = "caf\xe9/%d/%d"; }),
         "the topic caf\xe9/%d/%d cannot be published to"},
        {"missing ca", with([](MqttSettings& s) { s.strCa = "missing.crt"; }),
         "cannot read the TLS file missing.crt"},
        {"cert without key", with([](MqttSettings& s) { s.strCert = "ca.crt"; }), "cert and key go together"},
    };
    for (const RefusalCase& c : cases) {
        testkit::RecordingLog log;
        CMqttPublisher publisher(&log, c.settings);
        EXPECT_EQ(publisher.Start(), 0) << c.what;
        publisher.Send(1, 1, "x", 1);  // dropped, never queued
        EXPECT_EQ(publisher.Stop(), 1) << c.what;
        EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("MQTT publishing not started: ") + c.reason})
            << c.what;
    }
}


// A broker whose host name does not resolve holds the lookup, not the publisher: Stop returns
// within its grace, and the lines waiting are reported as not published. The hanging lookup stands
// in front of the C library's getaddrinfo, which a Windows program does not look up by name.
#if !defined(_WIN32)
TEST(MqttPublisherTest, StopDoesNotWaitForABrokerNameThatDoesNotResolve)
{
    testkit::HangingResolver resolver;
    MqttSettings settings;
    settings.strUrl = "mqtt://" + testkit::kHangingHost + ":1883";
    settings.strClientId = "test";
    testkit::RecordingLog log;
    CMqttPublisher publisher(&log, settings);
    ASSERT_EQ(publisher.Start(), 1);
    ASSERT_TRUE(testkit::WaitUntil([&] { return resolver.Held() == 1; })) << "the lookup was never made";
    publisher.Send(1, 1, "line", 4);
    testkit::ExpectReturnsWithin([&] { EXPECT_EQ(publisher.Stop(), 1); }, 10s,
                                 "Stop while the broker's name is being looked up");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"MQTT stopped with 1 lines not published to mqtt://" +
                                                    testkit::kHangingHost + ":1883"});
    resolver.Release();  // the abandoned lookup ends, and with it its attempt
}
#endif

} // namespace
