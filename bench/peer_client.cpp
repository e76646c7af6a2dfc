// The clients of the peer benchmark (bench/peers): loopback TCP clients that time how long it
// takes until every one of them holds all its bytes, for the relay, Redis pub/sub and NATS.
//
//   bench_peer_client --free-port
//   bench_peer_client --port P --clients N --bytes-per-client B --trigger CMD [--settle-ms S] [--timeout T]
//                     [--tls CA] [--relay-pid PID]
//   bench_peer_client --redis|--nats --port P --clients N --messages M --line-size L [--timeout T]
//
// Relay mode connects N clients, waits S ms for the relay to accept them, starts CMD with /bin/sh
// and prints elapsed_s from the start of CMD until every client holds B bytes; with --tls every
// client first finishes a TLS handshake (the relay's certificate checked against CA). It also prints
// the processor time of the timed span: its own (clients_cpu_s) and, with --relay-pid, the relay's
// (relay_cpu_s, all its threads), so a run shows what it cost besides how long it took. The broker modes
// subscribe N clients to one channel, publish M messages of L bytes pipelined on one more
// connection, and print deliveries_per_s. Every mode ends its line with status=ok, or status=timeout
// and exit status 2, on one line that starts with RESULT.

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode = "relay";
    int port = 0;
    int clients = 1;
    long long bytesPerClient = 0;
    long long messages = 0;
    int lineSize = 140;
    std::string trigger;
    std::string tlsCa;  // relay mode over TLS: the CA that signed the relay's certificate
    int relayPid = 0;   // relay mode: whose processor time to report beside the clients' own
    int settleMs = 200;
    double timeoutS = 60;
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: see the comment at the top of bench/peer_client.cpp\n");
    std::exit(1);
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : (Usage(), nullptr); };
        if (a == "--redis" || a == "--nats" || a == "--free-port") o.mode = a.substr(2);
        else if (a == "--port") o.port = std::atoi(next());
        else if (a == "--clients") o.clients = std::atoi(next());
        else if (a == "--bytes-per-client") o.bytesPerClient = std::atoll(next());
        else if (a == "--messages") o.messages = std::atoll(next());
        else if (a == "--line-size") o.lineSize = std::atoi(next());
        else if (a == "--trigger") o.trigger = next();
        else if (a == "--tls") o.tlsCa = next();
        else if (a == "--relay-pid") o.relayPid = std::atoi(next());
        else if (a == "--settle-ms") o.settleMs = std::atoi(next());
        else if (a == "--timeout") o.timeoutS = std::atof(next());
        else Usage();
    }
    return o;
}

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void SendAll(int fd, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Reads from fd until `text` arrived (a handshake answer); what came with it is discarded.
void AwaitText(int fd, const std::string& text)
{
    std::string got;
    char buffer[4096];
    while (got.find(text) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            throw std::runtime_error("connection closed during the handshake");
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

constexpr std::size_t kTlsReadAhead = 256u << 10;  // each session's receive buffer

// Runs a TLS handshake on every connection (one after the other, blocking), then makes them
// non-blocking for ReadAll.
std::vector<SslPtr> Secure(const std::vector<int>& fds, const std::string& caFile)
{
    static const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                         SSL_CTX_free);
    if (SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
        throw std::runtime_error("cannot read the CA file " + caFile);
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Reads many records per receive, as a client that reads a stream in bulk would: without
    // this, every record costs two receives (its header, then its body).
    SSL_CTX_set_read_ahead(context.get(), 1);
    SSL_CTX_set_default_read_buffer_len(context.get(), kTlsReadAhead);
    std::vector<SslPtr> sessions;
    for (const int fd : fds) {
        SslPtr& session = sessions.emplace_back(SSL_new(context.get()), SSL_free);
        SSL_set_fd(session.get(), fd);
        if (SSL_connect(session.get()) != 1) {
            throw std::runtime_error("TLS handshake failed");
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return sessions;
}

// Reads what has arrived on connection i (through its TLS session when there are sessions):
// the bytes read, or -1 when the connection ended.
long long ReadNow(int fd, const std::vector<SslPtr>& sessions, std::size_t i, std::vector<char>& buffer)
{
    if (sessions.empty()) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        return n == 0 ? -1 : (n > 0 ? n : 0);
    }
    long long total = 0;
    for (;;) {
        const int n = SSL_read(sessions[i].get(), buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            total += n;
            continue;
        }
        return SSL_get_error(sessions[i].get(), n) == SSL_ERROR_WANT_READ ? total : -1;
    }
}

// Reads every client until each holds `expected` bytes or the deadline passes. True when all did.
bool ReadAll(const std::vector<int>& fds, const std::vector<SslPtr>& sessions, long long expected,
             Clock::time_point deadline)
{
    std::vector<long long> held(fds.size(), 0);
    std::vector<pollfd> waiting;
    for (const int fd : fds) {
        waiting.push_back({fd, POLLIN, 0});
    }
    std::vector<char> buffer(1 << 20);
    std::size_t done = 0;
    while (done < fds.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left)) < 0) {
            return false;
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].fd < 0 || waiting[i].revents == 0) {
                continue;
            }
            const long long n = ReadNow(waiting[i].fd, sessions, i, buffer);
            if (n < 0) {
                return false;
            }
            held[i] += n;
            if (held[i] >= expected) {
                waiting[i].fd = -1;
                ++done;
            }
        }
    }
    return true;
}

// Starts the trigger with /bin/sh; the benchmark reads while it runs.
pid_t StartTrigger(const std::string& command)
{
    pid_t pid = 0;
    const char* args[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
        throw std::runtime_error("cannot start the trigger");
    }
    return pid;
}

Clock::time_point Deadline(Clock::time_point start, double seconds)
{
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Processor seconds (user and system) this process has used so far.
double OwnCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor seconds (user and system, all threads) process pid has used so far; 0 without a pid.
double ProcessCpuSeconds(int pid)
{
    if (pid <= 0) {
        return 0;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t nameEnd = text.rfind(')');  // the command name may hold spaces
    if (nameEnd == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(nameEnd + 2));
    std::string field;
    for (int i = 3; i < 14 && fields >> field; ++i) {  // state (field 3) up to cmajflt (field 13)
    }
    long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int Finish(bool ok, const std::string& figures)
{
    std::printf("RESULT %s status=%s\n", figures.c_str(), ok ? "ok" : "timeout");
    return ok ? 0 : 2;
}

int RunRelay(const Options& o)
{
    std::vector<int> fds;
    for (int i = 0; i < o.clients; ++i) {
        fds.push_back(Connect(o.port));
    }
    const std::vector<SslPtr> sessions = o.tlsCa.empty() ? std::vector<SslPtr>() : Secure(fds, o.tlsCa);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));  // the relay accepts them
    const double clientsCpu = OwnCpuSeconds();
    const double relayCpu = ProcessCpuSeconds(o.relayPid);
    const auto start = Clock::now();
    const pid_t trigger = StartTrigger(o.trigger);
    const bool ok = ReadAll(fds, sessions, o.bytesPerClient, Deadline(start, o.timeoutS));
    const double elapsed = Seconds(start);
    const std::string cpu = " clients_cpu_s=" + std::to_string(OwnCpuSeconds() - clientsCpu) +
                            " relay_cpu_s=" + std::to_string(ProcessCpuSeconds(o.relayPid) - relayCpu);
    int status = 0;
    ::waitpid(trigger, &status, 0);
    return Finish(ok, "elapsed_s=" + std::to_string(elapsed) + cpu);
}

// Subscribes N clients, publishes M messages pipelined, and times until every subscriber holds
// them all. Each broker answers every message with the same number of bytes.
int RunBroker(const Options& o)
{
    const std::string payload(static_cast<std::size_t>(o.lineSize), 'x');
    const bool redis = o.mode == "redis";
    const std::string channel = "relay";
    std::vector<int> fds;
    for (int i = 0; i < o.clients; ++i) {
        const int fd = Connect(o.port);
        if (redis) {
            SendAll(fd, "SUBSCRIBE " + channel + "\r\n");
            AwaitText(fd, ":1\r\n");
        } else {
            SendAll(fd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB " + channel + " 1\r\nPING\r\n");
            AwaitText(fd, "PONG\r\n");
        }
        fds.push_back(fd);
    }
    const std::string size = std::to_string(payload.size());
    const std::string delivered = redis ? "*3\r\n$7\r\nmessage\r\n$" + std::to_string(channel.size()) + "\r\n" +
                                              channel + "\r\n$" + size + "\r\n" + payload + "\r\n"
                                        : "MSG " + channel + " 1 " + size + "\r\n" + payload + "\r\n";
    const std::string published = redis ? "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n" +
                                              channel + "\r\n$" + size + "\r\n" + payload + "\r\n"
                                        : "PUB " + channel + " " + size + "\r\n" + payload + "\r\n";
    const int publisher = Connect(o.port);
    if (!redis) {
        SendAll(publisher, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n");
        AwaitText(publisher, "PONG\r\n");
    }
    std::string batch;
    for (int i = 0; i < 1000; ++i) {
        batch += published;
    }
    const auto start = Clock::now();
    std::thread publish([&] {
        for (long long sent = 0; sent < o.messages; sent += 1000) {
            SendAll(publisher, sent + 1000 <= o.messages ? batch
                                                         : batch.substr(0, (o.messages - sent) * published.size()));
        }
    });
    // Redis answers the publisher too; nobody reads it, so its socket buffer takes the answers.
    const bool ok = ReadAll(fds, {}, o.messages * static_cast<long long>(delivered.size()),
                            Deadline(start, o.timeoutS));
    const double elapsed = Seconds(start);
    publish.join();
    const double rate = ok ? static_cast<double>(o.clients) * static_cast<double>(o.messages) / elapsed : 0;
    return Finish(ok, "deliveries_per_s=" + std::to_string(static_cast<long long>(rate)));
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options o = Parse(argc, argv);
        if (o.mode == "free-port") {
            std::printf("%d\n", FreePort());
            return 0;
        }
        if (o.port <= 0 || o.clients < 1) {
            Usage();
        }
        return o.mode == "relay" ? RunRelay(o) : RunBroker(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_peer_client: %s\n", e.what());
        return 1;
    }
}
