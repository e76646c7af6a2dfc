/*
 * Turns the relay's counters and the caller's extras into one JSON text in a single forward pass.
 * A small writer appends to a string it does not own and works out the commas, while a helper for
 * each larger section reads its figures and writes them under their keys. The writer does not
 * check nesting: callers have to pair the brackets and give each key exactly one value. Counters
 * are read as the text grows, so sections can differ by what was counted in between. The status
 * page's script reads these member names, so a renamed one has to change there too.
 */
#include "health/StatusJson.h"

#include "health/HealthCheck.h"
#include "health/JsonText.h"
#include "health/RelayStats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace {

// Appends the pieces of one object or array, with the commas between its members.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : m_out(out) {}

    // An object or array is itself a value, so it takes a comma when a member precedes it; the
    // flag then starts afresh for its own first member.
    void Open(char bracket)
    {
        Separate();
        m_out += bracket;
        m_bFirst = true;
    }
    void Close(char bracket)
    {
        m_out += bracket;
        // The closed object now counts as a member of the one around it, so a single flag does
        // without a stack: in [{},{}] the second "{" finds the flag false and gets its comma.
        m_bFirst = false;
    }
    void Key(std::string_view key)
    {
        Separate();
        AppendJsonString(m_out, key);
        m_out += ':';
        m_bFirst = true;  // the value that follows takes no comma
    }
    void String(std::string_view text)
    {
        Separate();
        AppendJsonString(m_out, text);
    }
    void Number(std::uint64_t n)
    {
        Separate();
        m_out += std::to_string(n);
    }
    void Number(std::int64_t n)
    {
        Separate();
        m_out += std::to_string(n);
    }
    void Bool(bool b)
    {
        Separate();
        m_out += b ? "true" : "false";
    }
    void Null()
    {
        Separate();
        m_out += "null";
    }
    template <typename Value>
    void Field(std::string_view key, const Value& value)
    {
        Key(key);
        // bool goes first: the type traits count it as unsigned, so further down it would be
        // written as 0 or 1.
        if constexpr (std::is_same_v<Value, bool>) {
            Bool(value);
        } else if constexpr (std::is_convertible_v<Value, std::string_view>) {
            String(value);
        } else if constexpr (std::is_signed_v<Value>) {
            // The casts pick the overload. A plain int converts equally well to both Number types,
            // and the call would be ambiguous.
            Number(static_cast<std::int64_t>(value));
        } else {
            Number(static_cast<std::uint64_t>(value));
        }
    }

private:
    void Separate()
    {
        if (!m_bFirst) {
            m_out += ',';
        }
        m_bFirst = false;
    }

    std::string& m_out;
    bool m_bFirst = true;
};

// Relaxed order is enough for a figure that is only shown, since no other data is read on the
// strength of it.
std::uint64_t Load(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

void WriteRun(JsonWriter& json, const RelayStats& stats, const StatusExtras& extras)
{
    const Health health = CheckHealth(stats, extras.nNow, std::chrono::nanoseconds::max());
    json.Key("run");
    json.Open('{');
    json.Field("state", stats.bRunning ? "running" : "stopped");
    json.Field("since", stats.nStateSince.load());
    json.Key("retryInSeconds");
    // Read once into a local, so the number tested is the number written. While running, or with a
    // delay of 0, the member is null rather than absent.
    if (const long long nRetry = stats.nRunRetrySeconds; !stats.bRunning && nRetry != 0) {
        json.Number(static_cast<std::int64_t>(nRetry));
    } else {
        json.Null();
    }
    json.Field("serving", health.bHealthy);
    json.Field("problem", health.problem);
    json.Close('}');
}

void WriteDatabase(JsonWriter& json, const RelayStats& stats, const StatusExtras& extras)
{
    // Both copies are taken before the first member is written, so rowsRead, lastRow and lastError
    // all describe the same snapshot of the scan.
    const RelayStats::Database database = stats.TakeDatabase();
    const CScanStats::Snapshot scan = stats.scan.Take();
    json.Key("database");
    json.Open('{');
    json.Field("kind", database.strKind);
    json.Field("name", database.strName);
    json.Field("rowsRead", scan.nRows);
    json.Field("errors", scan.nErrors);
    json.Key("lastRow");
    if (scan.lastRowId) {
        json.Open('{');
        json.Field("id", *scan.lastRowId);
        json.Field("at", scan.nLastRowTime);
        json.Close('}');
    } else {
        json.Null();
    }
    json.Key("secondsSinceLastScan");
    if (scan.lastSuccess) {
        // Integer division drops the fraction: 7'900'000'000 ns gives 7.
        json.Number((extras.nNow - *scan.lastSuccess) / 1'000'000'000);
    } else {
        json.Null();
    }
    json.Key("lastError");
    // A time of 0 means there is no error to show. An error is written even when lastError is
    // empty; ongoing is then false, and the page lists it without counting it as a problem.
    if (scan.nRecentErrorTime != 0) {
        json.Open('{');
        json.Field("text", scan.recentError);
        json.Field("at", scan.nRecentErrorTime);
        // Until a cycle succeeds again.
        json.Field("ongoing", !scan.lastError.empty());
        json.Close('}');
    } else {
        json.Null();
    }
    json.Close('}');
}

void WritePorts(JsonWriter& json, const RelayStats& stats)
{
    const std::vector<std::string> binds = stats.server.BindAddresses();
    json.Key("ports");
    json.Open('[');
    // Unrouted ports are written too, with routed false; the page's script leaves them out of its
    // table.
    stats.server.ForEachPort([&](int nPort, const PortStats& port) {
        json.Open('{');
        json.Field("port", nPort);
        json.Key("bind");
        json.Open('[');
        for (const std::string& bind : binds) {
            json.String(bind);
        }
        json.Close(']');
        // load() hands Field a plain bool. The atomic itself would miss the bool case and come out
        // as a number.
        json.Field("tls", port.bTls.load());
        json.Field("routed", port.bRouted.load());
        json.Field("open", port.bOpen.load());
        json.Field("clients", Load(port.nClients));
        json.Field("lines", Load(port.nLines));
        json.Field("bytes", Load(port.nBytes));
        json.Field("dropped", Load(port.nDropped));
        json.Field("refused", Load(port.nRefused));
        json.Close('}');
    });
    json.Close(']');
}

void WriteClients(JsonWriter& json, const StatusExtras& extras)
{
    // A census the network thread was too busy to take for this request is the last one it took.
    json.Field("clientsComplete", extras.clients.bFresh);
    json.Key("clientsAgeMs");
    if (extras.clients.nTakenAt != 0) {
        // A census can be newer than nNow, so a negative age becomes 0. Otherwise nanoseconds turn
        // into milliseconds: 1'300'000'000 gives 1300, which the page can show as 1.3 s.
        json.Number(std::max<std::int64_t>(0, extras.nNow - extras.clients.nTakenAt) / 1'000'000);
    } else {
        json.Null();
    }
    json.Key("clients");
    json.Open('[');
    for (const ClientFigures& client : extras.clients.clients) {
        json.Open('{');
        json.Field("port", client.nPort);
        json.Field("address", client.strAddress);
        json.Field("peerPort", client.nPeerPort);
        json.Field("connectedSince", client.nConnectedAt);
        json.Field("bytesSent", client.nBytesSent);
        json.Field("bytesWaiting", client.nBytesWaiting);
        json.Close('}');
    }
    json.Close(']');
}

void WriteMqtt(JsonWriter& json, const RelayStats& stats)
{
    json.Key("mqtt");
    json.Open('{');
    json.Field("publishing", stats.mqtt.bPublishing.load());
    json.Field("connected", stats.mqtt.bConnected.load());
    json.Field("broker", stats.mqtt.Broker());
    json.Field("queued", Load(stats.mqtt.nQueued));
    json.Field("dropped", Load(stats.mqtt.nDropped));
    json.Close('}');
}

} // namespace

std::string StatusJson(const RelayStats& stats, const StatusExtras& extras)
{
    std::string out;
    // About what a client and a log line take: one allocation for thousands of clients.
    out.reserve(4096 + 160 * (extras.clients.clients.size() + extras.log.size()));
    // The writer refers to out, so out is declared first and outlives it.
    JsonWriter json(out);
    json.Open('{');
    json.Field("version", RELAYVANE_VERSION);
    json.Field("now", extras.nWallNow);
    WriteRun(json, stats, extras);
    WriteDatabase(json, stats, extras);
    json.Key("rowsPerMinute");
    json.Open('[');
    // The page takes the last number as the minute under way and labels the others by their
    // distance from it, so the order has to stay oldest first.
    for (const std::uint64_t nRows : extras.rowsPerMinute) {
        json.Number(nRows);
    }
    json.Close(']');
    WritePorts(json, stats);
    WriteClients(json, extras);
    WriteMqtt(json, stats);
    json.Key("log");
    json.Open('[');
    for (const std::string& line : extras.log) {
        json.String(line);
    }
    json.Close(']');
    json.Close('}');
    out += '\n';
    return out;
}
