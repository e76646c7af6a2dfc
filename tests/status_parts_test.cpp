// The parts of the status endpoint: JSON strings from any bytes, the rows-per-minute ring, the
// log's tail, the census of clients asked of another thread, and its HTTP server on loopback.

#include "base/LogTail.h"
#include "health/JsonText.h"
#include "health/MetricsServer.h"
#include "health/RelayStats.h"
#include "health/RowRate.h"
#include "health/StatusJson.h"
#include "server/ServerStats.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string Json(std::string_view text)
{
    std::string out;
    AppendJsonString(out, text);
    return out;
}

TEST(JsonText, EscapesAndReplacesWhatIsNoUtf8)
{
    const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string_view input;
        std::string expected;
    } cases[] = {
        {"", "\"\""},
        {"plain text 123", "\"plain text 123\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"</script>", "\"\\u003c/script>\""},
        {"Zo\xC3\xAB \xE5\xBC\xA0 \xF0\x9F\x98\x80", "\"Zo\xC3\xAB \xE5\xBC\xA0 \xF0\x9F\x98\x80\""},
        {"\xFF", "\"" + kBad + "\""},                              // never a UTF-8 byte
        {"a\x80z", "\"a" + kBad + "z\""},                          // a lone continuation byte
        {"\xC0\x80", "\"" + kBad + kBad + "\""},                   // an overlong NUL
        {"\xE0\x80\x80", "\"" + kBad + kBad + kBad + "\""},        // an overlong three-byte form
        {"\xED\xA0\x80", "\"" + kBad + kBad + kBad + "\""},        // a surrogate
        {"\xF4\x90\x80\x80", "\"" + kBad + kBad + kBad + kBad + "\""},  // past U+10FFFF
        {"ab\xE5\xBC", "\"ab" + kBad + kBad + "\""},               // cut off at the end
        {"\xE5\xBC" "A", "\"" + kBad + kBad + "A\""},              // cut off by an ASCII byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Json(c.input), c.expected) << "input bytes: " << testing::PrintToString(std::string(c.input));
    }
}

TEST(RowRate, KeepsAnHourOfMinutesOldestFirst)
{
    constexpr std::int64_t kMinute = CRowRate::kMinuteNanos;
    const std::int64_t nStart = 5 * kMinute + 123;
    CRowRate rate(nStart, 100);  // rows read before the endpoint started count for no minute
    auto minutes = rate.Minutes(104);
    EXPECT_EQ(minutes.back(), 4u);
    EXPECT_EQ(minutes[58], 0u);

    rate.Tick(nStart + kMinute - 1, 104);  // not yet a minute
    EXPECT_EQ(rate.Minutes(104).back(), 4u);
    rate.Tick(nStart + kMinute, 110);  // the first minute closes with 10 rows
    EXPECT_EQ(rate.MinuteEnd(), nStart + 2 * kMinute);
    minutes = rate.Minutes(113);
    EXPECT_EQ(minutes[58], 10u);
    EXPECT_EQ(minutes[59], 3u);

    // A tick three minutes late: the rows count for the first minute missed, the others are 0.
    rate.Tick(nStart + 5 * kMinute + 7, 120);
    minutes = rate.Minutes(120);
    EXPECT_EQ(rate.MinuteEnd(), nStart + 6 * kMinute);
    const std::vector<std::uint64_t> last(minutes.end() - 6, minutes.end());
    EXPECT_EQ(last, (std::vector<std::uint64_t>{10, 10, 0, 0, 0, 0}));

    // Two hours of silence leave an hour of zeros, and the minute grid where it was.
    rate.Tick(nStart + 125 * kMinute + 9, 120);
    minutes = rate.Minutes(121);
    EXPECT_EQ(rate.MinuteEnd(), nStart + 126 * kMinute);
    for (std::size_t i = 0; i + 1 < minutes.size(); ++i) {
        EXPECT_EQ(minutes[i], 0u) << "minute " << i;
    }
    EXPECT_EQ(minutes.back(), 1u);
}

TEST(LogTail, KeepsTheLastLinesInOrder)
{
    CLogTail tail;
    EXPECT_TRUE(tail.Lines().empty());
    for (std::size_t i = 0; i < CLogTail::kLines + 25; ++i) {
        tail.Add("line " + std::to_string(i));
    }
    const std::vector<std::string> lines = tail.Lines();
    ASSERT_EQ(lines.size(), CLogTail::kLines);
    EXPECT_EQ(lines.front(), "line 25");
    EXPECT_EQ(lines.back(), "line " + std::to_string(CLogTail::kLines + 24));
}

TEST(ClientCensus, AnsweredByAnotherThreadOrTheLastOneKeptAtTheDeadline)
{
    CServerStats stats;
    // No server: no clients, at once.
    CServerStats::Census census = stats.TakeClientCensus(10s);
    EXPECT_TRUE(census.bFresh);
    EXPECT_TRUE(census.clients.empty());

    // A network thread that answers from its own thread, or holds the reply until told.
    std::vector<std::thread> answering;
    std::vector<std::function<void(std::vector<ClientFigures>)>> held;
    bool bHold = false;
    stats.SetClientCensus([&](std::function<void(std::vector<ClientFigures>)> reply) {
        if (bHold) {
            held.push_back(std::move(reply));
            return;
        }
        answering.emplace_back([reply = std::move(reply)] {
            reply({ClientFigures{5001, "127.0.0.1", 40000, 1, 10, 2}});
        });
    });
    census = stats.TakeClientCensus(10s);
    EXPECT_TRUE(census.bFresh);
    ASSERT_EQ(census.clients.size(), 1u);
    EXPECT_EQ(census.clients[0].nBytesSent, 10u);

    // Too busy to answer in time: the last census, not fresh; its late answer is kept for the next.
    bHold = true;
    census = stats.TakeClientCensus(20ms);
    EXPECT_FALSE(census.bFresh);
    ASSERT_EQ(census.clients.size(), 1u);
    EXPECT_EQ(census.clients[0].nBytesSent, 10u);
    ASSERT_EQ(held.size(), 1u);
    held[0]({ClientFigures{5001, "127.0.0.1", 40000, 1, 99, 0}});
    census = stats.TakeClientCensus(20ms);
    EXPECT_FALSE(census.bFresh);
    ASSERT_EQ(census.clients.size(), 1u);
    EXPECT_EQ(census.clients[0].nBytesSent, 99u);

    // A server that stops takes its clients with it, late answers included.
    stats.SetClientCensus({});
    held[1]({ClientFigures{5001, "127.0.0.1", 40000, 1, 7, 0}});
    census = stats.TakeClientCensus(10s);
    EXPECT_TRUE(census.clients.empty());
    for (std::thread& thread : answering) {
        thread.join();
    }
}

TEST(StatusJson, HoldsEveryPartEvenFromBadBytes)
{
    RelayStats stats;
    stats.SetDatabase({"SQL Server", "Server=db;PWD=***"});
    stats.server.Port(5001).bRouted = true;
    stats.server.SetBindAddresses({"127.0.0.1", "::1"});
    StatusExtras extras;
    extras.rowsPerMinute.assign(60, 0);
    extras.rowsPerMinute.back() = 7;
    extras.log = {"[08:00:00] bad \xFF byte"};
    const std::string json = StatusJson(stats, extras);
    for (const char* part :
         {"\"state\":\"stopped\"", "\"kind\":\"SQL Server\"", "\"name\":\"Server=db;PWD=***\"", "\"lastRow\":null",
          "\"bind\":[\"127.0.0.1\",\"::1\"]", "\"routed\":true", ",0,7],", "\"clientsComplete\":false",
          "\"clientsAgeMs\":null", "\"clients\":[]", "\"log\":[\"[08:00:00] bad \xEF\xBF\xBD byte\"]"}) {
        EXPECT_NE(json.find(part), std::string::npos) << part << " not in " << json;
    }
}

// The endpoint's HTTP server serving 127.0.0.1 only: a client from 127.0.0.2 is refused.
class StatusEndpoint : public ::testing::Test {
protected:
    static constexpr auto kDeadline = 10s;

    void SetUp() override
    {
        AllowListNotes notes;
        HttpPages pages;
        pages["/metrics"] = {"text/plain", [] { return std::string("ok"); }, {}};
        m_server.emplace(nullptr, std::move(pages), CAllowList::Parse("127.0.0.1", notes));
        ASSERT_TRUE(m_server->Start("127.0.0.1:" + std::to_string(m_nPort)));
    }

    int m_nPort = testkit::FreePort();
    std::optional<CMetricsServer> m_server;
};

// Refused peers get their 403 at once, whatever they send or hold back, and never take the place
// of a peer that is served: a crowd of them that never end their requests leaves /metrics served.
TEST_F(StatusEndpoint, RefusedPeersAreAnsweredAtOnceAndTakeNoPlaceOfTheServed)
{
    const std::string sent[] = {
        "",                                            // nothing yet
        "GET /metrics HTTP/1.1\r\nHost: relay\r\n",    // headers that never end
        "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n",  // a whole request
        "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
    };
    std::vector<testkit::Client> refused;
    // Twice as many as are served at once, half of them holding their requests back.
    for (int i = 0; i < 16; ++i) {
        refused.emplace_back("127.0.0.1", m_nPort, "127.0.0.2");
        refused.back().SendBytes(sent[i % std::size(sent)]);
    }
    testkit::Client served("127.0.0.1", m_nPort);
    served.SendBytes("GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    const std::optional<std::string> answer = served.ReadUntilClosed(kDeadline);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n") && answer->ends_with("\r\n\r\nok")) << *answer;
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const std::optional<std::string> refusal = refused[i].ReadUntilClosed(kDeadline);
        ASSERT_TRUE(refusal) << i;
        EXPECT_TRUE(refusal->starts_with("HTTP/1.1 403 Forbidden\r\n")) << i << ": " << *refusal;
    }
}

} // namespace
