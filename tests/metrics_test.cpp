// The relay's metrics endpoint read by a real HTTP client and a real Prometheus text parser
// (python3 with prometheus_client, tests/scrape_metrics.py): its counters match what the clients
// received, and it answers nothing but GET of its pages (the status page's own are read by
// tests/status_page_test.py).

#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 15s;

// One scrape as the parser saw it.
struct Scrape {
    // Stays 0 when the script could not be started or printed no status, which matches no expected
    // HTTP status.
    int status = 0;
    std::string contentType;
    std::map<std::string, double> samples;  // "name{labels}" ("name{-}" without labels)

    // Gives -1 for a sample that is not on the page, so a missing counter cannot pass for one that
    // is expected to be 0.
    double Value(const std::string& key) const
    {
        const auto found = samples.find(key);
        return found == samples.end() ? -1 : found->second;
    }
};

// Runs the script once and reads its output as words, each record opening with "status", "type" or
// "sample". Words outside these records are skipped.
Scrape ScrapeOnce(const std::string& url, const std::string& method = "GET")
{
    // The quotes keep the shell from treating the question mark in a URL such as /metrics?x=1 as a
    // file name pattern.
    const std::string command = SCRAPE_METRICS " '" + url + "' " + method;
    // The deleter pclose also waits for the script to end. It is not called when popen has failed
    // and the pointer is null; the output then stays empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        output += buffer;
    }
    Scrape scrape;
    std::istringstream lines(output);
    for (std::string word; lines >> word;) {
        if (word == "status") {
            lines >> scrape.status;
        } else if (word == "type") {
            // The content type contains spaces, so the rest of the line is taken whole after the
            // leading blank has been skipped.
            lines >> std::ws;
            std::getline(lines, scrape.contentType);
        } else if (word == "sample") {
            // Labels are read as one word, with "-" standing for none: "sample relayvane_running -
            // 1" is stored as relayvane_running{-} with the value 1.
            std::string name, labels, value;
            lines >> name >> labels >> value;
            // strtod, unlike a stream, reads "nan" and "inf".
            scrape.samples[name + "{" + labels + "}"] = std::strtod(value.c_str(), nullptr);
        }
    }
    return scrape;
}

class MetricsTest : public ::testing::Test {
protected:
    // Sets up two routes, controller 1 to the gate port and controller 2 to the dock port, both
    // for door 1. The status address is left to each test, which must write it before it starts
    // the relay.
    void SetUp() override
    {
        profile::WriteString("network", "count", "2");
        const int ports[] = {m_gatePort, m_dockPort};
        for (int i = 0; i < 2; ++i) {
            const std::string index = std::to_string(i);
            profile::WriteString("network", "CONTROLID" + index, std::to_string(i + 1));
            profile::WriteString("network", "DOORID" + index, "1");
            profile::WriteString("network", "LISTEN_PORT" + index, std::to_string(ports[i]));
        }
        profile::WriteString("database", "dbtype", "1");
        profile::WriteString("database", "dbname", "attendance.db");
        profile::WriteString("database", "scan_interval", "1");
        m_db.CreateTables();
        m_db.AddDevice({1, 1, "Gate", "10.1.2.3"});
        m_db.AddDevice({2, 1, "Dock", "10.1.2.4"});
        m_db.AddEmployee({77, "Guest"});
    }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_statusPort) + path;
    }

    // Scrapes until the page shows what `holds` wants (counters land just after the bytes they
    // count) or the deadline passes; returns the last scrape.
    Scrape ScrapeUntil(const std::function<bool(const Scrape&)>& holds) const
    {
        Scrape scrape;
        // The condition stores every page it tests, so the caller gets the last one even when the
        // deadline passed; the values still have to be checked afterwards.
        testkit::WaitUntil([&] { return holds(scrape = ScrapeOnce(Url("/metrics"))); }, kDeadline);
        return scrape;
    }

    // Must stay the first member: members are constructed in order of declaration, and the
    // database below is opened by a relative name that belongs in this directory.
    testkit::ScopedWorkDir m_dir;
    testkit::AttendanceDb m_db{"attendance.db"};
    int m_gatePort = testkit::FreePort();
    int m_dockPort = testkit::FreePort();
    int m_statusPort = testkit::FreePort();
};

TEST_F(MetricsTest, CountersMatchWhatTheClientsReceived)
{
    profile::WriteString("status", "listen", "127.0.0.1:" + std::to_string(m_statusPort));
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
    ASSERT_TRUE(relay.WaitForLines("Status endpoint listening on 127.0.0.1:", 1, kDeadline)) << relay.Log();
    std::vector<testkit::Client> gate;
    gate.push_back(testkit::ConnectWithin(m_gatePort));
    gate.push_back(testkit::ConnectWithin(m_gatePort));
    testkit::Client dock = testkit::ConnectWithin(m_dockPort);
    ASSERT_TRUE(relay.WaitForLines("new client, ip = 127.0.0.1", 3, kDeadline));
    // Rows committed before the scanner's first look count as seen: wait for a successful cycle.
    ASSERT_FALSE(std::isnan(ScrapeUntil([](const Scrape& s) {
                                return !std::isnan(s.Value("relayvane_seconds_since_last_scan{-}"));
                            }).Value("relayvane_seconds_since_last_scan{-}")));

    // Five punches at the gate, two at the dock, in one commit.
    std::vector<testkit::Punch> punches;
    std::string gateBytes, dockBytes;
    for (int id = 1; id <= 7; ++id) {
        punches.push_back({id, id <= 5 ? 1 : 2, 77});
        (id <= 5 ? gateBytes : dockBytes) += m_db.LineFor(punches.back());
    }
    m_db.AddPunches(punches);
    for (testkit::Client& client : gate) {
        ASSERT_EQ(client.ReadExactly(gateBytes.size()), gateBytes);
    }
    ASSERT_EQ(dock.ReadExactly(dockBytes.size()), dockBytes);

    const std::string gatePort = "{port=" + std::to_string(m_gatePort) + "}";
    const std::string dockPort = "{port=" + std::to_string(m_dockPort) + "}";
    const Scrape scrape = ScrapeUntil([&](const Scrape& s) {
        return s.Value("relayvane_bytes_sent_total" + gatePort) == 2.0 * gateBytes.size() &&
               s.Value("relayvane_bytes_sent_total" + dockPort) == dockBytes.size();
    });
    ASSERT_EQ(scrape.status, 200);
    EXPECT_EQ(scrape.contentType, "text/plain; version=0.0.4; charset=utf-8");
    const std::map<std::string, double> expected = {
        {"relayvane_running{-}", 1},
        {"relayvane_serving{-}", 1},
        {"relayvane_ports_not_open{-}", 0},
        {"relayvane_port_open" + gatePort, 1},
        {"relayvane_port_open" + dockPort, 1},
        {"relayvane_clients_connected" + gatePort, 2},
        {"relayvane_clients_connected" + dockPort, 1},
        {"relayvane_lines_sent_total" + gatePort, 10},
        {"relayvane_lines_sent_total" + dockPort, 2},
        {"relayvane_bytes_sent_total" + gatePort, 2.0 * gateBytes.size()},
        {"relayvane_bytes_sent_total" + dockPort, static_cast<double>(dockBytes.size())},
        {"relayvane_clients_dropped_total" + gatePort, 0},
        {"relayvane_clients_refused_total" + gatePort, 0},
        {"relayvane_rows_read_total{-}", 7},
        {"relayvane_scan_errors_total{-}", 0},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(scrape.Value(key), value) << key;
    }
    const double age = scrape.Value("relayvane_seconds_since_last_scan{-}");
    EXPECT_TRUE(age >= 0 && age < 60) << age;

    // A client that leaves is no longer counted as connected.
    gate.pop_back();
    EXPECT_EQ(ScrapeUntil([&](const Scrape& s) {
                  return s.Value("relayvane_clients_connected" + gatePort) == 1;
              }).Value("relayvane_clients_connected" + gatePort),
              1);
}

TEST_F(MetricsTest, AnswersGetOfMetricsOnly)
{
    profile::WriteString("status", "listen", "127.0.0.1:" + std::to_string(m_statusPort));
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
    ASSERT_TRUE(relay.WaitForLines("Status endpoint listening on", 1, kDeadline)) << relay.Log();
    const struct {
        const char* path;
        const char* method;
        int status;
    } cases[] = {
        {"/metrics", "GET", 200},
        {"/metrics?x=1", "GET", 200},
        {"/metrics", "POST", 405},
        {"/metrics", "DELETE", 405},
        {"/metrics/", "GET", 404},
        {"/index.html", "GET", 404},
        {"/Relayvane.ini", "GET", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScrapeOnce(Url(c.path), c.method).status, c.status) << c.method << " " << c.path;
    }
}

// What does not serve shows: a port held by another program until it is freed and tried again,
// and a relay whose database cannot be opened.
TEST_F(MetricsTest, ShowWhatDoesNotServe)
{
    profile::WriteString("status", "listen", "127.0.0.1:" + std::to_string(m_statusPort));
    const std::string dockPort = "{port=" + std::to_string(m_dockPort) + "}";
    {
        testkit::PortHolder holder(m_dockPort);
        ASSERT_TRUE(holder.Held());
        testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
        Scrape scrape = ScrapeUntil([](const Scrape& s) { return s.Value("relayvane_ports_not_open{-}") == 1; });
        EXPECT_EQ(scrape.Value("relayvane_ports_not_open{-}"), 1) << relay.Log();
        EXPECT_EQ(scrape.Value("relayvane_port_open" + dockPort), 0);
        EXPECT_EQ(scrape.Value("relayvane_serving{-}"), 1) << "the gate's port serves";
        holder.Release();
        scrape = ScrapeUntil([](const Scrape& s) { return s.Value("relayvane_ports_not_open{-}") == 0; });
        EXPECT_EQ(scrape.Value("relayvane_ports_not_open{-}"), 0) << relay.Log();
        EXPECT_EQ(scrape.Value("relayvane_port_open" + dockPort), 1);
    }
    profile::WriteString("database", "dbname", "missing/attendance.db");
    testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
    ASSERT_TRUE(relay.WaitForLines("Not serving: Run will be tried again in", 1, kDeadline)) << relay.Log();
    const Scrape scrape = ScrapeUntil([](const Scrape& s) { return s.status == 200; });
    EXPECT_EQ(scrape.Value("relayvane_running{-}"), 0);
    EXPECT_EQ(scrape.Value("relayvane_serving{-}"), 0);
}

// A listen address that cannot be taken is logged; the routes are served all the same.
TEST_F(MetricsTest, AnAddressThatCannotBeTakenIsLoggedAndTheRelayRuns)
{
    // Occupies a port for the last address of the loop. The port in the zeroed address is 0, so
    // the system picks a free one, which getsockname reads back; the socket stays open until all
    // relays have run.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // The database is shared by all rounds, so the punch numbers go on where the last round ended:
    // if that was 3, the next round begins at 4.
    int nextId = 1;
    // In turn: a port without an address, a host name, a port above 65535, an address from a range
    // reserved for documentation, and the address occupied above.
    for (const std::string& listen : {std::string("9187"), std::string("localhost:9187"),
                                      std::string("127.0.0.1:99999"), std::string("192.0.2.1:9187"), inUse}) {
        profile::WriteString("status", "listen", listen);
        testkit::RelayChild relay(RELAYVANE_BINARY, m_dir.path());
        ASSERT_TRUE(relay.WaitForLines("Status endpoint cannot listen on " + listen + ": ", 1, kDeadline))
            << listen << "\n" << relay.Log();
        // A punch that reaches a client shows that the route works although the status endpoint
        // does not.
        testkit::Client client = testkit::ConnectWithin(m_gatePort);
        const int nLastId = testkit::PunchUntilReceived(m_db, client, nextId, 1, 77, kDeadline);
        ASSERT_NE(nLastId, 0) << listen;
        nextId = nLastId + 1;
        // The relay must be gone before the next round, which starts another one on the same route
        // ports.
        EXPECT_EQ(relay.Terminate(kDeadline), 0) << listen;
    }
    ::close(taken);
}

} // namespace
