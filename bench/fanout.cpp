// Fan-out benchmark: M lines of L bytes handed to CTCPServer::Send, delivered to N loopback
// clients read by one epoll thread in this process; the time runs from the first Send until
// every client holds all M lines. Each run makes a fresh server and passes the lines through it
// twice: the first (cold) pass pays for mapping the memory that holds the lines while clients
// catch up, the second (warm, the figure reported) runs as a relay in steady traffic does.
// Also measures the memory an idle client costs and how long Stop takes. Serve mode leaves the
// reading and the timing to an outside reader, as the reference harness's ideal writer does, so
// that one reader times both writers.
//
//   bench_fanout                          the three standard cases, median of 3 runs each
//   bench_fanout --clients N --lines M [--line-size L] [--runs R]
//   bench_fanout --idle-clients N         memory per idle client, Stop time
//   bench_fanout --clients N --lines M --status-poll-ms P [--runs R]
//                                         runs with the status document taken every P ms (as the
//                                         status page asks for it), interleaved with runs without
//   bench_fanout --serve PORT --lines M --line-size L --clients N [--ready-file PATH] [--go-file PATH]
//                                         a server on PORT; once SIGUSR1 came (or the go file is
//                                         there) and N clients are accepted, M lines go to each;
//                                         exits when all have left
// On Windows serve mode alone, started by the go file; its reader runs elsewhere (bench/fanout-windows.sh).

#include "base/LogChannel.h"
#include "base/SteadyClock.h"
#include "health/RelayStats.h"
#include "health/StatusJson.h"
#include "server/TCPServer.h"
#include "tests/TestKit.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[maybe_unused]] double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts accepted and departed clients and reports anything unexpected; keeps no text.
class CountingLog : public ILogChannel {
public:
    void AddLog(std::unique_ptr<std::string> text) override
    {
        if (!text) {
            return;
        }
        if (text->starts_with("new client")) {
            ++m_nAccepted;
        } else if (text->starts_with("client ip = ") && text->ends_with(" disconnected")) {
            ++m_nDeparted;
        } else if (!text->starts_with("Port ") && !text->starts_with("Stoping") && !text->starts_with("TCP server")) {
            std::fprintf(stderr, "server: %s\n", text->c_str());
        }
    }
    void ClearLog() override {}
    std::size_t Accepted() const { return m_nAccepted; }
    std::size_t Departed() const { return m_nDeparted; }

private:
    std::atomic<std::size_t> m_nAccepted{0};
    std::atomic<std::size_t> m_nDeparted{0};
};

void RaiseDescriptorLimit([[maybe_unused]] std::size_t nWanted)
{
#if !defined(_WIN32)
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < nWanted) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, nWanted);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < nWanted) {
        throw std::runtime_error("need " + std::to_string(nWanted) + " descriptors; raise ulimit -n");
    }
#endif
}

// Printable, distinct lines of exactly nSize bytes.
std::vector<std::string> MakeLines(std::size_t nLines, std::size_t nSize)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::string> lines;
    lines.reserve(nLines);
    for (std::size_t m = 0; m < nLines; ++m) {
        std::string line = std::to_string(m) + "|";
        while (line.size() < nSize) {
            line.push_back(alphabet[(m + line.size()) % (sizeof alphabet - 1)]);
        }
        line.resize(nSize);
        lines.push_back(std::move(line));
    }
    return lines;
}

#if !defined(_WIN32)
std::vector<int> ConnectClients(int port, std::size_t nClients)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (std::size_t i = 0; i < nClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
        fds.push_back(fd);
    }
    return fds;
}

// Reads every client until each holds nExpected bytes; checks client 0 byte for byte.
// Returns the time the last client completed, or nothing on a fault or time-out.
std::optional<Clock::time_point> ReadAll(const std::vector<int>& fds, std::size_t nExpected, const std::string& stream)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
    }
    std::vector<std::size_t> received(fds.size(), 0);
    std::vector<char> buffer(1 << 18);
    std::vector<epoll_event> events(1024);
    std::size_t nDone = 0;
    bool bFault = false;
    Clock::time_point last{};
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (nDone < fds.size() && !bFault && Clock::now() < deadline) {
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
        for (int e = 0; e < n && !bFault; ++e) {
            const std::size_t i = events[e].data.u64;
            const ssize_t got = ::read(fds[i], buffer.data(), buffer.size());
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) {
                    continue;
                }
                std::fprintf(stderr, "client %zu: connection ended after %zu bytes\n", i, received[i]);
                bFault = true;
                break;
            }
            if (i == 0 && (received[0] + got > stream.size() ||
                           std::memcmp(buffer.data(), stream.data() + received[0], static_cast<std::size_t>(got)) != 0)) {
                std::fprintf(stderr, "client 0: wrong bytes after %zu\n", received[0]);
                bFault = true;
            }
            received[i] += static_cast<std::size_t>(got);
            if (received[i] > nExpected) {
                std::fprintf(stderr, "client %zu: more bytes than sent\n", i);
                bFault = true;
            } else if (received[i] == nExpected) {
                ++nDone;
                last = Clock::now();
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fds[i], nullptr);
            }
        }
    }
    ::close(epoll);
    if (bFault || nDone < fds.size()) {
        return std::nullopt;
    }
    return last;
}

// Hands all lines to the server and times until every client holds them (seconds; 0 on failure).
double TimePass(CTCPServer& server, const std::vector<int>& fds, const std::vector<std::string>& lines,
                const std::string& stream)
{
    std::optional<Clock::time_point> finished;
    std::atomic<bool> bReaderReady{false};
    std::thread reader([&] {
        bReaderReady = true;
        finished = ReadAll(fds, stream.size(), stream);
    });
    testkit::WaitUntil([&] { return bReaderReady.load(); });
    const auto started = Clock::now();
    for (const std::string& line : lines) {
        server.Send(1, 1, line.data(), line.size());
    }
    reader.join();
    return finished ? Seconds(*finished - started) : 0;
}

struct Rates {
    double cold;  // the first pass through a fresh server
    double warm;  // the second pass, through memory the first one left mapped
};

// Takes the status document every `period` while it lives, first at once: what a status page open
// in a browser costs the relay, the census of its clients on the network thread included.
class StatusPoller {
public:
    StatusPoller(const RelayStats& stats, std::chrono::milliseconds period)
        : m_thread([this, &stats, period] { Run(stats, period); })
    {
    }
    ~StatusPoller()
    {
        {
            std::lock_guard lock(m_mutex);
            m_bStop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    StatusPoller(const StatusPoller&) = delete;
    StatusPoller& operator=(const StatusPoller&) = delete;

    std::size_t Polls() const { return m_nPolls; }

private:
    void Run(const RelayStats& stats, std::chrono::milliseconds period)
    {
        std::unique_lock lock(m_mutex);
        while (!m_bStop) {
            lock.unlock();
            StatusExtras extras;
            // As long as the status page waits: the census is taken whether it answers in time or not.
            extras.clients = stats.server.TakeClientCensus(std::chrono::milliseconds(3));
            extras.nNow = SteadyNanos();
            extras.rowsPerMinute.assign(60, 0);
            StatusJson(stats, extras);
            ++m_nPolls;
            lock.lock();
            m_wake.wait_for(lock, period, [this] { return m_bStop; });
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bStop = false;
    std::atomic<std::size_t> m_nPolls{0};
    std::thread m_thread;  // last: starts once the members above exist
};

// One run: a fresh server, N clients, two passes of M lines; with a poll period, the status
// document is taken every period meanwhile. Deliveries per second, 0 on failure.
Rates RunFanOut(std::size_t nClients, const std::vector<std::string>& lines,
                std::chrono::milliseconds poll = std::chrono::milliseconds(0))
{
    CountingLog log;
    RelayStats stats;
    CTCPServer server(&log, &stats.server);
    const int port = testkit::FreePort();
    server.Start({{"1_1", port}});
    std::vector<int> fds = ConnectClients(port, nClients);
    if (!testkit::WaitUntil([&] { return log.Accepted() == nClients; }, std::chrono::seconds(30))) {
        throw std::runtime_error("clients were not accepted");
    }
    std::string stream;
    stream.reserve(lines.size() * lines.front().size());
    for (const std::string& line : lines) {
        stream += line;
    }
    const double deliveries = static_cast<double>(nClients * lines.size());
    const double cold = TimePass(server, fds, lines, stream);
    // The poller's first ask falls into the warm pass, the one reported.
    std::optional<StatusPoller> poller;
    if (poll.count() > 0) {
        poller.emplace(stats, poll);
    }
    const double warm = cold > 0 ? TimePass(server, fds, lines, stream) : 0;
    poller.reset();
    server.Stop();
    for (const int fd : fds) {
        ::close(fd);
    }
    return {cold > 0 ? deliveries / cold : 0, warm > 0 ? deliveries / warm : 0};
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string List(const std::vector<double>& values)
{
    std::string text;
    for (const double value : values) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(static_cast<long long>(value));
    }
    return text;
}

void FanOut(std::size_t nClients, std::size_t nLines, std::size_t nLineSize, int nRuns)
{
    RaiseDescriptorLimit(nClients + 64);
    const std::vector<std::string> lines = MakeLines(nLines, nLineSize);
    std::vector<double> cold;
    std::vector<double> warm;
    for (int run = 0; run < nRuns; ++run) {
        const Rates rates = RunFanOut(nClients, lines);
        cold.push_back(rates.cold);
        warm.push_back(rates.warm);
    }
    const double median = Median(warm);
    std::printf("fanout clients=%zu lines=%zu line_size=%zu deliveries_per_s=%.0f MB_per_s=%.1f "
                "cold_deliveries_per_s=%.0f runs=%s cold_runs=%s status=%s\n",
                nClients, nLines, nLineSize, median, median * static_cast<double>(nLineSize) / 1e6, Median(cold),
                List(warm).c_str(), List(cold).c_str(),
                *std::min_element(warm.begin(), warm.end()) > 0 ? "ok" : "failed");
    std::fflush(stdout);
}

// What one census of N idle clients takes, asked from another thread and answered by the network
// thread (median of 200, microseconds): more than the network thread spends on it, since the
// wake-ups of both threads are in it.
double CensusMicroseconds(std::size_t nClients)
{
    CountingLog log;
    CServerStats stats;
    CTCPServer server(&log, &stats);
    const int port = testkit::FreePort();
    server.Start({{"1_1", port}});
    const std::vector<int> fds = ConnectClients(port, nClients);
    if (!testkit::WaitUntil([&] { return log.Accepted() == nClients; }, std::chrono::seconds(30))) {
        throw std::runtime_error("clients were not accepted");
    }
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        const auto started = Clock::now();
        if (stats.TakeClientCensus(std::chrono::seconds(1)).clients.size() != nClients) {
            throw std::runtime_error("census without every client");
        }
        times.push_back(Seconds(Clock::now() - started) * 1e6);
    }
    server.Stop();
    for (const int fd : fds) {
        ::close(fd);
    }
    return Median(times);
}

// Runs with and without a status poller, interleaved, so that both see the same machine.
void FanOutWatched(std::size_t nClients, std::size_t nLines, std::size_t nLineSize, int nRuns,
                   std::chrono::milliseconds poll)
{
    RaiseDescriptorLimit(nClients + 64);
    const std::vector<std::string> lines = MakeLines(nLines, nLineSize);
    std::vector<double> plain;
    std::vector<double> watched;
    for (int run = 0; run < nRuns; ++run) {
        plain.push_back(RunFanOut(nClients, lines).warm);
        watched.push_back(RunFanOut(nClients, lines, poll).warm);
    }
    const double nPlain = Median(plain);
    const double nWatched = Median(watched);
    const double census = CensusMicroseconds(nClients);
    std::printf("status_poll clients=%zu lines=%zu poll_ms=%lld deliveries_per_s=%.0f watched_deliveries_per_s=%.0f "
                "ratio=%.3f census_us=%.0f network_thread_share=%.6f runs=%s watched_runs=%s status=%s\n",
                nClients, nLines, static_cast<long long>(poll.count()), nPlain, nWatched,
                nPlain > 0 ? nWatched / nPlain : 0, census, census / 1e3 / static_cast<double>(poll.count()),
                List(plain).c_str(), List(watched).c_str(),
                std::min(*std::min_element(plain.begin(), plain.end()),
                         *std::min_element(watched.begin(), watched.end())) > 0 ? "ok" : "failed");
    std::fflush(stdout);
}

std::size_t HeapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t ResidentBytes()
{
    long nPages = 0;
    long nResident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &nPages, &nResident) != 2) {
            nResident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<std::size_t>(nResident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double TimeStop(CTCPServer& server)
{
    const auto started = Clock::now();
    server.Stop();
    return Seconds(Clock::now() - started);
}

// Memory per idle client with nClients connected (held by a child process, so that this process
// holds only the server's side), and the time Stop takes with and without them.
void IdleClients(std::size_t nClients)
{
    RaiseDescriptorLimit(nClients + 64);
    const int port = testkit::FreePort();
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        char go = 0;
        if (::read(toChild[0], &go, 1) != 1) {
            ::_exit(1);
        }
        const std::vector<int> fds = ConnectClients(port, nClients);
        const char connected = 1;
        (void)!::write(fromChild[1], &connected, 1);
        (void)!::read(toChild[0], &go, 1);  // until the parent closes the pipe
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);

    {
        CountingLog log;
        CTCPServer server(&log);
        server.Start({{"1_1", testkit::FreePort()}});
        std::printf("stop_idle_no_clients_ms=%.3f\n", TimeStop(server) * 1e3);
    }

    CountingLog log;
    CTCPServer server(&log);
    server.Start({{"1_1", port}});
    // Let the network thread start before taking the baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t heapBefore = HeapInUse();
    const std::size_t residentBefore = ResidentBytes();
    const char go = 1;
    (void)!::write(toChild[1], &go, 1);
    char connected = 0;
    (void)!::read(fromChild[0], &connected, 1);
    if (!testkit::WaitUntil([&] { return log.Accepted() == nClients; }, std::chrono::seconds(60))) {
        throw std::runtime_error("clients were not accepted");
    }
    const double heapPerClient = (static_cast<double>(HeapInUse()) - static_cast<double>(heapBefore)) / static_cast<double>(nClients);
    const double residentPerClient =
        (static_cast<double>(ResidentBytes()) - static_cast<double>(residentBefore)) / static_cast<double>(nClients);
    const double stopSeconds = TimeStop(server);
    std::printf("idle clients=%zu heap_bytes_per_client=%.0f rss_bytes_per_client=%.0f stop_ms=%.3f\n", nClients,
                heapPerClient, residentPerClient, stopSeconds * 1e3);
    ::close(toChild[1]);
    ::waitpid(child, nullptr, 0);
}

// Waits for one of the blocked signals; true for SIGUSR1, false for a request to end.
bool AwaitStartSignal(const sigset_t& signals)
{
    int signal = 0;
    while (::sigwait(&signals, &signal) == 0) {
        if (signal == SIGUSR1) {
            return true;
        }
        if (signal == SIGTERM || signal == SIGINT) {
            return false;
        }
    }
    return false;
}

#endif

// Waits until the go file exists (checked every millisecond, well below a run's length); false
// after an hour.
bool AwaitGoFile(const std::string& goFile)
{
    return testkit::WaitUntil([&] { return std::filesystem::exists(goFile); }, std::chrono::hours(1));
}

// A server on port for an outside reader: lines are written once SIGUSR1 came (or the go file is
// there) and nClients are accepted. Before it says it is ready, the lines pass once through it to a
// client of its own on another port, so that the timed pass runs as in steady traffic (as the warm
// pass in process).
void Serve(int port, std::size_t nClients, std::size_t nLines, std::size_t nLineSize, const std::string& readyFile,
           const std::string& goFile)
{
    RaiseDescriptorLimit(nClients + 64);
#if !defined(_WIN32)
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before any thread starts, so that every thread leaves them to sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

    const std::vector<std::string> lines = MakeLines(nLines, nLineSize);
    CountingLog log;
    CTCPServer server(&log);
    const int warmPort = testkit::FreePort();
    server.Start({{"1_1", port}, {"2_2", warmPort}});
    {
        testkit::Client warm(warmPort);
        if (!testkit::WaitUntil([&] { return log.Accepted() == 1; })) {
            throw std::runtime_error("the warm-up client was not accepted");
        }
        std::size_t nBytes = 0;
        for (const std::string& line : lines) {
            server.Send(2, 2, line.data(), line.size());
            nBytes += line.size();
        }
        if (warm.ReadExactly(nBytes, std::chrono::seconds(60)).size() != nBytes) {
            throw std::runtime_error("the warm-up client did not receive every line");
        }
    }
    if (!readyFile.empty()) {
        if (FILE* ready = std::fopen(readyFile.c_str(), "w")) {
#if defined(_WIN32)
            std::fprintf(ready, "%d\n", ::_getpid());
#else
            std::fprintf(ready, "%d\n", static_cast<int>(::getpid()));
#endif
            std::fclose(ready);
        }
    }
#if defined(_WIN32)
    const bool bStarted = AwaitGoFile(goFile);
#else
    const bool bStarted = goFile.empty() ? AwaitStartSignal(signals) : AwaitGoFile(goFile);
#endif
    if (!bStarted) {
        server.Stop();
        return;
    }
    // The warm-up client counts among the accepted and the departed.
    if (!testkit::WaitUntil([&] { return log.Accepted() == nClients + 1; }, std::chrono::seconds(60))) {
        throw std::runtime_error("clients were not accepted");
    }
    for (const std::string& line : lines) {
        server.Send(1, 1, line.data(), line.size());
    }
    // The reader closes its clients once it holds every line.
    const bool bAllLeft = testkit::WaitUntil([&] { return log.Departed() == nClients + 1; }, std::chrono::seconds(300));
    server.Stop();
    std::printf("serve clients=%zu lines=%zu line_size=%zu status=%s\n", nClients, nLines, nLineSize,
                bAllLeft ? "ok" : "clients_stayed");
}

std::string TextArg(int argc, char** argv, const char* name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return {};
}

std::size_t Arg(int argc, char** argv, const char* name, std::size_t fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::size_t nLineSize = Arg(argc, argv, "--line-size", 140);
        [[maybe_unused]] const int nRuns = static_cast<int>(Arg(argc, argv, "--runs", 3));
        if (const std::size_t nPort = Arg(argc, argv, "--serve", 0)) {
            Serve(static_cast<int>(nPort), Arg(argc, argv, "--clients", 1), Arg(argc, argv, "--lines", 1000), nLineSize,
                  TextArg(argc, argv, "--ready-file"), TextArg(argc, argv, "--go-file"));
#if defined(_WIN32)
        } else {
            std::fprintf(stderr, "bench_fanout: on Windows only --serve PORT ... --go-file PATH\n");
            return 2;
        }
#else
        } else if (const std::size_t nIdle = Arg(argc, argv, "--idle-clients", 0)) {
            IdleClients(nIdle);
        } else if (const std::size_t nPoll = Arg(argc, argv, "--status-poll-ms", 0)) {
            FanOutWatched(Arg(argc, argv, "--clients", 100), Arg(argc, argv, "--lines", 20000), nLineSize, nRuns,
                          std::chrono::milliseconds(nPoll));
        } else if (const std::size_t nClients = Arg(argc, argv, "--clients", 0)) {
            FanOut(nClients, Arg(argc, argv, "--lines", 1000), nLineSize, nRuns);
        } else {
            FanOut(1, 200000, nLineSize, nRuns);
            FanOut(100, 20000, nLineSize, nRuns);
            FanOut(1000, 2000, nLineSize, nRuns);
        }
#endif
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_fanout: %s\n", error.what());
        return 1;
    }
    return 0;
}
