// Crash cycles with [database] resume=1 (see bench/resume_crash): the real relay publishing into
// mosquitto at QoS 1 is killed (SIGKILL) and started again, CYCLES times, while a writer commits
// punches without pause; one MQTT subscriber with a persistent session counts what the broker
// delivers. Every punch committed after the first probe must arrive: lost must be 0. Duplicates
// are what the crashes re-sent (the rows after the last written position).

#include "tests/AttendanceDb.h"
#include "tests/MqttKit.h"
#include "tests/RelayChild.h"
#include "tests/TestKit.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
    fs::path relay;
    int nCycles = 20;
    int nRate = 500;  // punches a second
    unsigned nSeed = 12345;
};

Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--relay") {
            options.relay = value;
        } else if (name == "--cycles") {
            options.nCycles = std::stoi(value);
        } else if (name == "--rate") {
            options.nRate = std::stoi(value);
        } else if (name == "--seed") {
            options.nSeed = static_cast<unsigned>(std::stoul(value));
        }
    }
    if (options.relay.empty()) {
        std::cerr << "usage: bench_resume_crash --relay PATH [--cycles N] [--rate PUNCHES_PER_S] [--seed S]\n";
        std::exit(2);
    }
    return options;
}

std::optional<int> StoredPosition(const fs::path& file)
{
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t at = text.find("\nposition=");
    return at == std::string::npos ? std::nullopt : std::optional<int>(std::stoi(text.substr(at + 10)));
}

// Commits punches at the rate, in transactions of one every 10 ms, until stopped.
class Writer {
public:
    Writer(testkit::AttendanceDb& db, int nFirstId, int nRate)
        : m_thread([this, &db, nFirstId, nRate](std::stop_token stop) { Run(stop, db, nFirstId, nRate); })
    {
    }
    // Stops and returns the id of the last punch committed.
    int Stop()
    {
        m_thread.request_stop();
        m_thread.join();
        return m_nLast;
    }

private:
    void Run(const std::stop_token& stop, testkit::AttendanceDb& db, int nNext, int nRate)
    {
        const int nPerTick = std::max(1, nRate / 100);
        for (auto tick = Clock::now(); !stop.stop_requested(); tick += 10ms) {
            std::vector<testkit::Punch> punches;
            for (int i = 0; i < nPerTick; ++i) {
                punches.push_back({nNext++, 1, 77});
            }
            db.AddPunches(punches);  // waits for a read of the relay's that holds the lock
            m_nLast = nNext - 1;
            std::this_thread::sleep_until(tick + 10ms);
        }
    }

    std::atomic<int> m_nLast{0};
    std::jthread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);
    testkit::ScopedWorkDir dir;
    testkit::BrokerOptions brokerOptions;
    brokerOptions.bPersistence = true;
    testkit::MosquittoBroker broker(dir.path() / "broker", brokerOptions);
    testkit::AttendanceDb db(dir.path() / "attendance.db");
    db.CreateTables();
    db.AddDevice({1, 1, "Gate", "10.1.2.3"});
    db.AddEmployee({77, "Guest"});
    testkit::WriteOneRouteSettings(testkit::FreePort());
    dir.WriteFile("Relayvane.ini", dir.ReadFile("Relayvane.ini") + "resume=1\n[mqtt]\nurl=" + broker.Url() +
                                       "\nqos=1\nclient_id=relayvane-bench\n");
    testkit::MqttSubscriber subscriber(broker.Port(), "#", "bench-subscriber", true);
    if (!subscriber.Connect()) {
        std::cerr << "the subscriber did not connect\n" << broker.Log();
        return 1;
    }

    // The first start has no position: it probes, and writes where it found the database.
    std::optional<testkit::RelayChild> relay;
    relay.emplace(options.relay, dir.path());
    if (!testkit::WaitUntil([&] { return StoredPosition(dir.path() / "Relayvane.state").has_value(); }, 20s)) {
        std::cerr << "no position written\n" << relay->Log();
        return 1;
    }
    const int nFirstId = *StoredPosition(dir.path() / "Relayvane.state") + 1;
    Writer writer(db, nFirstId, options.nRate);

    std::mt19937 random(options.nSeed);
    std::uniform_int_distribution<int> upFor(300, 1500);   // ms running before the kill
    std::uniform_int_distribution<int> downFor(0, 500);    // ms down before the next start
    const auto started = Clock::now();
    std::size_t nStarts = 1;  // every start appends to the same log
    for (int cycle = 0; cycle < options.nCycles; ++cycle, ++nStarts) {
        if (!testkit::WaitUntil([&] { return relay->CountLines("MQTT connected") >= nStarts; }, 20s)) {
            std::cerr << "the relay did not reach the broker\n" << relay->Log();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(upFor(random)));
        ::kill(relay->Pid(), SIGKILL);
        relay->Terminate(5s);
        relay.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(downFor(random)));
        relay.emplace(options.relay, dir.path());
    }
    const int nLastId = writer.Stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // Everything committed reaches the subscriber once the last relay has caught up.
    const auto received = [&] {
        std::map<int, int> counts;
        static const std::regex id(R"(^ID : (\d+) PunchTime)");
        for (const testkit::MqttMessage& message : subscriber.Messages()) {
            std::smatch match;
            if (std::regex_search(message.payload, match, id)) {
                ++counts[std::stoi(match[1])];
            }
        }
        return counts;
    };
    testkit::WaitUntil(
        [&] {
            const std::map<int, int> counts = received();
            return !counts.empty() && counts.rbegin()->first >= nLastId &&
                   counts.size() >= static_cast<std::size_t>(nLastId - nFirstId + 1);
        },
        60s);
    relay->Terminate(10s);
    const std::map<int, int> counts = received();
    long long nLost = 0;
    long long nDuplicates = 0;
    for (int id = nFirstId; id <= nLastId; ++id) {
        const auto found = counts.find(id);
        nLost += found == counts.end() ? 1 : 0;
        nDuplicates += found == counts.end() ? 0 : found->second - 1;
    }
    std::printf("cycles=%d seed=%u rate=%d/s seconds=%.1f committed=%d received=%zu lost=%lld duplicates=%lld "
                "duplicates_per_crash=%.1f\n",
                options.nCycles, options.nSeed, options.nRate, seconds, nLastId - nFirstId + 1,
                subscriber.Messages().size(), nLost, nDuplicates,
                options.nCycles > 0 ? static_cast<double>(nDuplicates) / options.nCycles : 0.0);
    return nLost == 0 ? 0 : 1;
}
