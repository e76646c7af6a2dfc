// TLS clients' memory, in process: the resident memory each TLS client costs the server, idle
// (1 000 clients) or while lines stream to it (100 clients, each reading as it comes). The clients
// live in a child process, so that this process holds only the server's side; each mode starts
// from a fresh process, so that memory freed by one phase cannot hide what the next one takes.
//
//   bench_tls_memory --idle N          resident bytes per idle TLS client, N connected
//   bench_tls_memory --streaming N [--seconds T] [--lines-per-ms L]
//                                      the peak resident bytes per client while L lines of 140
//                                      bytes a millisecond go to each of N clients for T seconds
//                                      (their idle cost included)

#include "server/TCPServer.h"
#include "tests/TestKit.h"
#include "tests/TlsKit.h"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Bytes resident in all (/proc/self/statm).
std::size_t ResidentBytes()
{
    std::size_t nPages = 0;
    std::size_t nResident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu %zu", &nPages, &nResident) != 2) {
            nResident = 0;
        }
        std::fclose(statm);
    }
    return nResident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Both ends of every client in this process's tree: the soft descriptor limit at the hard one.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void Signal(int fd, char byte = 1) { (void)!::write(fd, &byte, 1); }

bool Await(int fd)
{
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
}

// The child's side: nClients TLS clients, each through its handshake before the next connects
// (the relay limits those in progress); then, when bRead, reads whatever comes until the parent
// closes `control`, and sends back how many bytes came.
[[noreturn]] void RunClients(int port, std::size_t nClients, bool bRead, int control, int report)
{
    if (!Await(control)) {
        ::_exit(1);
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_read_ahead(context.get(), 1);
    std::vector<SslPtr> sessions;
    std::vector<testkit::Client> clients;
    std::vector<int> fds;
    for (std::size_t i = 0; i < nClients; ++i) {
        const int fd = fds.emplace_back(clients.emplace_back(port).fd());
        SslPtr& session = sessions.emplace_back(SSL_new(context.get()), SSL_free);
        SSL_set_fd(session.get(), fd);
        if (SSL_connect(session.get()) != 1) {
            ::_exit(2);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    Signal(report);
    std::vector<pollfd> watched{{control, POLLIN, 0}};
    for (const int fd : fds) {
        watched.push_back({fd, static_cast<short>(bRead ? POLLIN : 0), 0});
    }
    long long nReceived = 0;
    std::vector<char> buffer(1 << 16);
    while (::poll(watched.data(), watched.size(), -1) >= 0 && watched[0].revents == 0) {
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            int n = 0;
            while ((n = SSL_read(sessions[i - 1].get(), buffer.data(), static_cast<int>(buffer.size()))) > 0) {
                nReceived += n;
            }
        }
    }
    (void)!::write(report, &nReceived, sizeof nReceived);
    ::_exit(0);
}

struct Child {
    pid_t pid;
    int control;  // closed by the parent to end the child's reading
    int report;
};

Child StartClients(int port, std::size_t nClients, bool bRead)
{
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        RunClients(port, nClients, bRead, toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    return {pid, toChild[1], fromChild[0]};
}

double Arg(int argc, char** argv, const char* name, double fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::atof(argv[i + 1]);
        }
    }
    return fallback;
}

// The relay's TLS route with a certificate of a CA made for the run.
struct TlsRoute {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("relayvane-tls-memory-" + std::to_string(::getpid()));
    testkit::TestCa ca{dir};
    int port = testkit::FreePort();
    ~TlsRoute() { std::filesystem::remove_all(dir); }

    TlsSettings Settings() const
    {
        TlsSettings tls;
        tls.ports.emplace(port, std::to_string(port));
        tls.cert = ca.certFile;
        tls.key = ca.keyFile;
        return tls;
    }
};

void Measure(std::size_t nClients, bool bStreaming, double seconds, std::size_t nLinesPerMs)
{
    RaiseDescriptorLimit();
    const TlsRoute route;
    // Forked before any thread starts.
    const Child child = StartClients(route.port, nClients, bStreaming);
    testkit::RecordingLog log;
    CTCPServer server(&log);
    if (server.Start({{"1_1", route.port}}, {}, route.Settings()) != 1) {
        throw std::runtime_error("the TLS route did not start");
    }
    // Let the network thread and the workers start before taking the baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t nBase = ResidentBytes();
    Signal(child.control);
    if (!Await(child.report) ||
        !testkit::WaitUntil([&] { return log.Count("new client") == nClients; }, std::chrono::seconds(120))) {
        throw std::runtime_error("clients were not accepted");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last handshakes' leftovers go
    const std::size_t nIdle = ResidentBytes();
    const auto perClient = [&](std::size_t nBytes) {
        return (static_cast<double>(nBytes) - static_cast<double>(nBase)) / static_cast<double>(nClients);
    };
    if (!bStreaming) {
        server.Stop();
        ::close(child.control);
        ::waitpid(child.pid, nullptr, 0);
        std::printf("tls_memory idle_clients=%zu rss_bytes_per_idle_client=%.0f status=ok\n", nClients,
                    perClient(nIdle));
        return;
    }
    std::atomic<bool> bSending{true};
    std::size_t nPeak = nIdle;
    std::thread sampler([&] {
        while (bSending) {
            nPeak = std::max(nPeak, ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::string line(140, 'x');
    long long nSent = 0;
    const auto start = Clock::now();
    for (auto next = start; next < start + std::chrono::duration<double>(seconds);
         next += std::chrono::milliseconds(1)) {
        for (std::size_t i = 0; i < nLinesPerMs; ++i) {
            server.Send(1, 1, line.data(), line.size());
        }
        nSent += static_cast<long long>(nLinesPerMs * line.size());
        std::this_thread::sleep_until(next + std::chrono::milliseconds(1));
    }
    bSending = false;
    sampler.join();
    server.Stop();
    ::close(child.control);
    long long nReceived = 0;
    (void)!::read(child.report, &nReceived, sizeof nReceived);
    ::waitpid(child.pid, nullptr, 0);
    const double received = static_cast<double>(nReceived) / static_cast<double>(nSent * static_cast<long long>(nClients));
    std::printf("tls_memory streaming_clients=%zu rss_bytes_per_idle_client=%.0f rss_bytes_per_streaming_client=%.0f "
                "MB_per_s_per_client=%.1f received=%.3f status=%s\n",
                nClients, perClient(nIdle), perClient(nPeak),
                static_cast<double>(nSent) / seconds / 1e6, received, received > 0.95 ? "ok" : "clients_behind");
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (const auto nIdle = static_cast<std::size_t>(Arg(argc, argv, "--idle", 0))) {
            Measure(nIdle, false, 0, 0);
        } else if (const auto nStreaming = static_cast<std::size_t>(Arg(argc, argv, "--streaming", 0))) {
            Measure(nStreaming, true, Arg(argc, argv, "--seconds", 3),
                    static_cast<std::size_t>(Arg(argc, argv, "--lines-per-ms", 20)));
        } else {
            std::fprintf(stderr, "usage: see the comment at the top of bench/tls_memory.cpp\n");
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_tls_memory: %s\n", error.what());
        return 1;
    }
    return 0;
}
