// The clients of the peer benchmark (bench/peers): loopback TCP clients that time how long it
// takes until every one of them holds all its bytes, for the relay, Redis pub/sub and NATS.
//
//   bench_peer_client --free-port
//   bench_peer_client --port P --clients N --bytes-per-client B --trigger CMD [--settle-ms S] [--timeout T]
//                     [--tls CA] [--relay-pid PID] [--peer-pid PID]
//   bench_peer_client --redis|--nats --port P --clients N --messages M --line-size L [--timeout T]
//                     [--tls CA] [--peer-pid PID]
//
// Relay mode connects N clients, waits S ms for the relay to accept them, starts CMD with /bin/sh
// and prints elapsed_s from the start of CMD until every client holds B bytes; with --tls every
// client first finishes a TLS handshake (the server's certificate checked against CA), one client
// after the other. It also prints the processor time of the timed span: its own (clients_cpu_s),
// with --relay-pid the relay's (relay_cpu_s, all its threads) and with --peer-pid that of one more
// process (peer_cpu_s: stunnel in front of the relay), so a run shows what it cost besides how
// long it took. The broker modes subscribe N clients to one channel (over TLS with --tls, the
// publisher too), publish M messages of L bytes pipelined on one more connection, and print
// deliveries_per_s, with the processor time of this process and of the broker (--peer-pid). Every
// mode ends its line with status=ok, or status=timeout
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

#include <algorithm>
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
    int peerPid = 0;    // one more process to report (stunnel before the relay, the broker)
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
        else if (a == "--peer-pid") o.peerPid = std::atoi(next());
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

// Through `session` when given (a blocking connection's).
void SendAll(int fd, const std::string& bytes, SSL* session = nullptr)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        const long n = session != nullptr
                           ? SSL_write(session, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                           : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Reads from fd until `text` arrived (a handshake answer); what came with it is discarded.
void AwaitText(int fd, const std::string& text, SSL* session = nullptr)
{
    std::string got;
    char buffer[4096];
    while (got.find(text) == std::string::npos) {
        const long n = session != nullptr ? SSL_read(session, buffer, sizeof buffer) : ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            throw std::runtime_error("connection closed during the handshake");
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

constexpr std::size_t kTlsReadAhead = 256u << 10;  // each session's receive buffer

// A client context that checks the server against caFile.
SSL_CTX* ClientContext(const std::string& caFile)
{
    static const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                         SSL_CTX_free);
    static const bool bLoaded = [&] {
        if (SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
            throw std::runtime_error("cannot read the CA file " + caFile);
        }
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        // Reads many records per receive, as a client that reads a stream in bulk would: without
        // this, every record costs two receives (its header, then its body).
        SSL_CTX_set_read_ahead(context.get(), 1);
        SSL_CTX_set_default_read_buffer_len(context.get(), kTlsReadAhead);
        return true;
    }();
    (void)bLoaded;
    return context.get();
}

// Runs a TLS handshake on a blocking connection.
SslPtr Secure(int fd, const std::string& caFile)
{
    SslPtr session(SSL_new(ClientContext(caFile)), SSL_free);
    SSL_set_fd(session.get(), fd);
    if (SSL_connect(session.get()) != 1) {
        throw std::runtime_error("TLS handshake failed");
    }
    return session;
}

void MakeNonBlocking(const std::vector<int>& fds)
{
    for (const int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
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

// The threads that read the clients: the clients of a real site are programs of their own, so one
// thread's decryption must not be what a TLS run measures.
constexpr std::size_t kReaderThreads = 4;

// Reads the clients numbered nFirst, nFirst + nStep, ... until each holds `expected` bytes or the
// deadline passes. True when all did.
bool ReadSome(const std::vector<int>& fds, const std::vector<SslPtr>& sessions, std::size_t nFirst, std::size_t nStep,
              long long expected, Clock::time_point deadline)
{
    std::vector<std::size_t> index;
    std::vector<pollfd> waiting;
    for (std::size_t i = nFirst; i < fds.size(); i += nStep) {
        index.push_back(i);
        waiting.push_back({fds[i], POLLIN, 0});
    }
    std::vector<long long> held(waiting.size(), 0);
    std::vector<char> buffer(1 << 20);
    std::size_t done = 0;
    while (done < waiting.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left)) < 0) {
            return false;
        }
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].fd < 0 || waiting[k].revents == 0) {
                continue;
            }
            const long long n = ReadNow(waiting[k].fd, sessions, index[k], buffer);
            if (n < 0) {
                return false;
            }
            held[k] += n;
            if (held[k] >= expected) {
                waiting[k].fd = -1;
                ++done;
            }
        }
    }
    return true;
}

// Reads every client until each holds `expected` bytes or the deadline passes, on a few threads.
// True when all did.
bool ReadAll(const std::vector<int>& fds, const std::vector<SslPtr>& sessions, long long expected,
             Clock::time_point deadline)
{
    const std::size_t nThreads = std::min(kReaderThreads, fds.size());
    std::vector<char> ok(nThreads, 0);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < nThreads; ++t) {
        readers.emplace_back([&, t] { ok[t] = ReadSome(fds, sessions, t, nThreads, expected, deadline); });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    return std::all_of(ok.begin(), ok.end(), [](char bOk) { return bOk != 0; });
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
    // Over TLS each client finishes its handshake before the next connects, as clients that
    // start one by one would: a relay limits the handshakes in progress.
    std::vector<int> fds;
    std::vector<SslPtr> sessions;
    for (int i = 0; i < o.clients; ++i) {
        fds.push_back(Connect(o.port));
        if (!o.tlsCa.empty()) {
            sessions.push_back(Secure(fds.back(), o.tlsCa));
        }
    }
    MakeNonBlocking(fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));  // the relay accepts them
    const double clientsCpu = OwnCpuSeconds();
    const double relayCpu = ProcessCpuSeconds(o.relayPid);
    const double peerCpu = ProcessCpuSeconds(o.peerPid);
    const auto start = Clock::now();
    const pid_t trigger = StartTrigger(o.trigger);
    const bool ok = ReadAll(fds, sessions, o.bytesPerClient, Deadline(start, o.timeoutS));
    const double elapsed = Seconds(start);
    const std::string cpu = " clients_cpu_s=" + std::to_string(OwnCpuSeconds() - clientsCpu) +
                            " relay_cpu_s=" + std::to_string(ProcessCpuSeconds(o.relayPid) - relayCpu) +
                            " peer_cpu_s=" + std::to_string(ProcessCpuSeconds(o.peerPid) - peerCpu);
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
    std::vector<SslPtr> sessions;
    const auto secure = [&](int fd) -> SSL* {
        if (o.tlsCa.empty()) {
            return nullptr;
        }
        return sessions.emplace_back(Secure(fd, o.tlsCa)).get();
    };
    for (int i = 0; i < o.clients; ++i) {
        const int fd = Connect(o.port);
        SSL* session = secure(fd);
        if (redis) {
            SendAll(fd, "SUBSCRIBE " + channel + "\r\n", session);
            AwaitText(fd, ":1\r\n", session);
        } else {
            SendAll(fd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB " + channel + " 1\r\nPING\r\n", session);
            AwaitText(fd, "PONG\r\n", session);
        }
        fds.push_back(fd);
    }
    MakeNonBlocking(fds);
    const std::string size = std::to_string(payload.size());
    const std::string delivered = redis ? "*3\r\n$7\r\nmessage\r\n$" + std::to_string(channel.size()) + "\r\n" +
                                              channel + "\r\n$" + size + "\r\n" + payload + "\r\n"
                                        : "MSG " + channel + " 1 " + size + "\r\n" + payload + "\r\n";
    const std::string published = redis ? "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n" +
                                              channel + "\r\n$" + size + "\r\n" + payload + "\r\n"
                                        : "PUB " + channel + " " + size + "\r\n" + payload + "\r\n";
    const int publisher = Connect(o.port);
    SslPtr publisherSession(nullptr, SSL_free);
    if (!o.tlsCa.empty()) {
        publisherSession = Secure(publisher, o.tlsCa);
    }
    if (!redis) {
        SendAll(publisher, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n", publisherSession.get());
        AwaitText(publisher, "PONG\r\n", publisherSession.get());
    }
    std::string batch;
    for (int i = 0; i < 1000; ++i) {
        batch += published;
    }
    const double clientsCpu = OwnCpuSeconds();
    const double peerCpu = ProcessCpuSeconds(o.peerPid);
    const auto start = Clock::now();
    std::thread publish([&] {
        for (long long sent = 0; sent < o.messages; sent += 1000) {
            SendAll(publisher,
                    sent + 1000 <= o.messages ? batch : batch.substr(0, (o.messages - sent) * published.size()),
                    publisherSession.get());
        }
    });
    // Redis answers the publisher too; nobody reads it, so its socket buffer takes the answers.
    const bool ok = ReadAll(fds, sessions, o.messages * static_cast<long long>(delivered.size()),
                            Deadline(start, o.timeoutS));
    const double elapsed = Seconds(start);
    const std::string cpu = " clients_cpu_s=" + std::to_string(OwnCpuSeconds() - clientsCpu) +
                            " peer_cpu_s=" + std::to_string(ProcessCpuSeconds(o.peerPid) - peerCpu);
    publish.join();
    const double rate = ok ? static_cast<double>(o.clients) * static_cast<double>(o.messages) / elapsed : 0;
    return Finish(ok, "deliveries_per_s=" + std::to_string(static_cast<long long>(rate)) + cpu);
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
