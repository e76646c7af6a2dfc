/*
 * Supplies what the tests share: scratch directories, recorders for log lines and sent bytes,
 * bounded waiting, port selection and loopback TCP clients. The recorders may be filled on one
 * thread and read on another, so every access takes their mutex and readers get copies. A Client
 * owns its socket and throws when it cannot connect, which Connects turns into a bool and
 * ConnectWithin into retries. Failed setup throws, while missed deadlines in the stall and return
 * checks are reported to GoogleTest.
 */
#include "tests/TestKit.h"

#include "tests/SocketApi.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace testkit {

namespace fs = std::filesystem;

// The working directory belongs to the whole process, so nested objects must end in reverse order
// for each to restore the right one.
ScopedWorkDir::ScopedWorkDir() : m_previous(fs::current_path())
{
    // A fresh name: creating the directory fails when another test process took it first.
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("relayvane-test-" + std::to_string(seed()));
        std::error_code error;
        // False without an error when the directory exists already. Only a directory made here is
        // adopted, so the destructor never deletes someone else's.
        if (fs::create_directory(candidate, error)) {
            m_path = candidate;
        }
    }
    if (m_path.empty()) {
        throw std::runtime_error("cannot make a scratch directory in " + fs::temp_directory_path().string());
    }
    fs::current_path(m_path);
}

ScopedWorkDir::~ScopedWorkDir()
{
    std::error_code ignored;
    // Leave the directory before removing it, as Windows does not delete a current directory. The
    // error_code overloads keep failures from throwing out of the destructor.
    fs::current_path(m_previous, ignored);
    fs::remove_all(m_path, ignored);
}

void ScopedWorkDir::WriteFile(const std::string& name, const std::string& bytes) const
{
    // Binary mode keeps line ends as given on Windows too. The stream's destructor flushes and
    // closes the file before the method returns.
    std::ofstream out(m_path / name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string ScopedWorkDir::ReadFile(const std::string& name) const
{
    std::ifstream in(m_path / name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void RecordingLog::AddLog(std::unique_ptr<std::string> text)
{
    if (!text) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(*text));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    m_changed.notify_all();
}

void RecordingLog::ClearLog()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

std::vector<std::string> RecordingLog::Lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

// The condition is checked before the first sleep, so a line logged before the call counts too,
// unless ClearLog removed it. With prefix, "Reload" matches "Reload applied"; without it, only the
// exact line does.
bool RecordingLog::WaitForLine(const std::string& line, std::chrono::milliseconds timeout, bool prefix) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        for (const auto& l : m_lines) {
            if (prefix ? l.starts_with(line) : l == line) {
                return true;
            }
        }
        return false;
    });
}

std::size_t RecordingLog::Count(const std::string& prefix) const
{
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& l : m_lines) {
        n += l.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

std::ostream& operator<<(std::ostream& out, const SentLine& line)
{
    // GoogleTest prints values with this operator when a comparison fails: control 1, door 2 and
    // bytes "x" give 1_2 "x".
    return out << line.nControlID << "_" << line.nDoorID << " \"" << line.bytes << "\"";
}

void RecordingSink::Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength)
{
    std::lock_guard lock(m_mutex);
    // The bytes are copied by length, so the caller may reuse its buffer and the data may contain
    // zeros.
    m_lines.push_back({nControlID, nDoorID, std::string(pData, nLength)});
}

std::vector<SentLine> RecordingSink::Lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void RunCommand(const std::string& command)
{
    // The command goes through the shell, so paths in it need Quoted. Its output is dropped, and a
    // failure names just the command.
    if (std::system((command + " > /dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "'" + std::string.
std::string Quoted(const std::filesystem::path& path)
{
    // The quotes keep the shell from splitting at spaces: /tmp/a b becomes '/tmp/a b'.
    std::string quoted(1, '\'');
    quoted.append(path.string()).push_back('\'');
    return quoted;
}

// Runs cond on the calling thread, at least once even with a zero timeout. The deadline is checked
// only between calls, so a cond that blocks can overrun it.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look, for a change that came between the check above and the deadline.
            return cond();
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The call must not throw: an exception that leaves the thread's function ends the program.
void ExpectReturnsWithin(const std::function<void()>& call, std::chrono::milliseconds deadline,
                         const std::string& what)
{
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread caller([&] {
        call();
        returned.set_value();
    });
    if (done.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << deadline.count() << " ms";
        // _Exit flushes nothing, so the failure message has to be written out first. The process
        // ends here because a stuck thread cannot be stopped, and it still refers to locals of
        // this function.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    // The future can be ready while the thread is still leaving set_value, so join before the
    // promise is destroyed.
    caller.join();
}

namespace {

// The zeroed address means all interfaces, so a listener on loopback alone also makes the bind
// fail. The port is free again on return.
bool Binds(int port)
{
    const int fd = OpenSocket(AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bBound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    CloseSocket(fd);
    return bBound;
}

} // namespace

// Below the systems' ephemeral ranges (Linux 32768 and up, Windows 49152 and up): a port that the
// system hands out itself may become a connecting socket's own port in another test program
// before the relay listens on it. The start is random so that test programs run side by side
// rarely try the same ports; which port is used decides nothing in a test.
int FreePort()
{
    constexpr int kFirst = 20000;
    constexpr int kCount = 12000;
    // Shared by all threads and calls, so two calls in a row give different ports even though the
    // caller has not bound the first one yet.
    static std::atomic<int> next{static_cast<int>(std::random_device{}() % kCount)};
    for (int tries = 0; tries < 1000; ++tries) {
        // Stays within 20000 to 31999: a counter of 11999 gives 31999, and 12000 wraps to 20000.
        const int port = kFirst + next.fetch_add(1) % kCount;
        if (Binds(port)) {
            return port;
        }
    }
    // After 1000 taken ports the system chooses: binding to port 0 assigns one, and getsockname
    // tells which.
    const int fd = OpenSocket(AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    CloseSocket(fd);
    return ntohs(address.sin_port);
}

PortHolder::PortHolder(int port) : m_fd(OpenSocket(AF_INET, SOCK_STREAM))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A port already in use leaves m_bHeld false instead of throwing.
    m_bHeld = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 1) == 0;
}

// A second call does nothing, as the descriptor is -1 by then.
void PortHolder::Release()
{
    if (m_fd >= 0) {
        CloseSocket(m_fd);
        m_fd = -1;
        m_bHeld = false;
    }
}

// Makes a real connection and closes it at once, so the server sees a client come and go.
bool Connects(int port)
{
    try {
        Client client(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

namespace {

// The socket address of an IPv4 or IPv6 address text and a port; throws for anything else.
sockaddr_storage SocketAddress(const std::string& host, int port, socklen_t& length)
{
    // Both pointers view the same zeroed storage, and the family that parses fills it in. The
    // length is passed back because it differs between the families. Names are not looked up:
    // "localhost" throws.
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        throw std::runtime_error("not an address: " + host);
    }
    return storage;
}

} // namespace

Client::Client(int port) : Client("127.0.0.1", port) {}

Client::Client(const std::string& host, int port, const std::string& from)
{
    socklen_t length = 0;
    const sockaddr_storage target = SocketAddress(host, port, length);
    m_fd = OpenSocket(target.ss_family, SOCK_STREAM | kCloseOnExec);
    // Stands for "ready to connect": there is a socket and, when from is given, it is bound to
    // that address.
    bool bBound = m_fd >= 0;
    if (bBound && !from.empty()) {
        socklen_t sourceLength = 0;
        // Port 0 leaves the local port to the system; only the address is fixed.
        const sockaddr_storage source = SocketAddress(from, 0, sourceLength);
        bBound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&source), sourceLength) == 0;
    }
    if (!bBound || ::connect(m_fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        Close();
        throw std::runtime_error("connect to " + host + ":" + std::to_string(port) +
                                 (from.empty() ? "" : " from " + from) + " failed");
    }
}

Client::~Client() { Close(); }

// The source gives up the descriptor, so its destructor closes nothing.
Client::Client(Client&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

// Returns fewer than n bytes when the time is up, the peer closes or a call fails, so callers have
// to compare the size.
std::string Client::ReadExactly(std::size_t n, std::chrono::milliseconds timeout)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (data.size() < n && m_fd >= 0) {
        // Recomputed in each round, so the timeout bounds the whole read and not each piece. Less
        // than a millisecond truncates to 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (PollSocket(m_fd, POLLIN, static_cast<int>(left.count())) <= 0) {
            break;
        }
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // read. For n = 100000, a full first buffer of 65536 leaves 34464 to ask for.
        const auto got = ::recv(m_fd, buffer, static_cast<int>(std::min(sizeof buffer, n - data.size())), 0);
        if (got <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

// Goes on for the whole window even after data came, which lets a test show that nothing more
// follows. It ends sooner when the peer closes.
std::string Client::ReadFor(std::chrono::milliseconds window)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + window;
    char buffer[65536];
    while (m_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (PollSocket(m_fd, POLLIN, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const auto got = ::recv(m_fd, buffer, static_cast<int>(sizeof buffer), 0);
        if (got <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

// Tells a closed connection from an open one: an empty string means closed without data, nullopt
// means still open at the deadline, and what was read until then is dropped.
std::optional<std::string> Client::ReadUntilClosed(std::chrono::milliseconds timeout)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (m_fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || PollSocket(m_fd, POLLIN, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        const auto got = ::recv(m_fd, buffer, static_cast<int>(sizeof buffer), 0);
        // An interrupting signal is not the end of the connection, so the read is tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return data;  // end of file or reset
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

// The flag turns a send to a closed peer into an error; otherwise SIGPIPE would end the test
// program on POSIX.
void Client::SendBytes(const std::string& bytes)
{
    ::send(m_fd, bytes.data(), static_cast<int>(bytes.size()), kNoSignalOnSend);
}

void Client::Close()
{
    if (m_fd >= 0) {
        CloseSocket(m_fd);
        // Makes a second Close harmless and ends the read loops at once.
        m_fd = -1;
    }
}

int LocalPortOf(int fd)
{
    // Room for either family: Winsock refuses a buffer too small for the address, where Linux cuts it.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // 0 serves as the failure value, since no bound socket has that port.
        return 0;
    }
    // The port sits at the same place in both families' addresses.
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Sends numbered lines until dropped() reports true, while a second thread keeps reading. The
// reader thread alone touches run.received and this thread the other members, so only the atomic
// counts are shared until the join.
StalledClientRun RunPastStalledClient(const std::function<void(const std::string&)>& send,
                                      const std::function<std::string()>& readSome,
                                      const std::function<bool()>& dropped)
{
    StalledClientRun run;
    std::atomic<std::size_t> nReceived{0};
    // The largest value until sending is over, or the reader would stop whenever it had caught up.
    std::atomic<std::size_t> nTotal{SIZE_MAX};
    std::thread readThread([&] {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        // The deadline is checked only between reads, so readSome has to return by itself when
        // nothing comes.
        while (run.received.size() < nTotal.load() && std::chrono::steady_clock::now() < deadline) {
            run.received += readSome();
            nReceived = run.received.size();
        }
    });
    // A round is the first multiple of 140 that reaches 1 MiB: 7490 lines, 1048600 bytes. The 80
    // rounds send at most about 80 MiB.
    const std::size_t nRound = 1 << 20;
    for (int round = 0; round < 80 && !run.bDropped; ++round) {
        for (std::size_t n = 0; n < nRound; n += 140) {
            // Each line starts with its own offset in the stream, padded with dots: "0", "140",
            // "280". A lost or repeated line therefore shows where it happened.
            std::string line = std::to_string(run.sent.size());
            line.resize(140, '.');
            send(line);
            run.sent += line;
        }
        // Keeps the reader at most 1048576 bytes behind, so its backlog stays bounded while a
        // stalled client's can grow. After the first round it must have 24 bytes, after the second
        // 1048624.
        if (!WaitUntil([&] { return nReceived.load() + nRound >= run.sent.size(); }, 60s)) {
            ADD_FAILURE() << "the reader fell more than a round behind";
            break;
        }
        run.bDropped = dropped();
    }
    // Set before the join: it gives the reader its end, without which it would run until its 120 s
    // deadline. After the join run.received no longer changes and can be returned.
    nTotal = run.sent.size();
    readThread.join();
    return run;
}

// For a server that may not listen yet. Tries at least once, then every 10 ms, and passes on the
// last error when the time is up.
Client ConnectWithin(int port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            return Client(port);
        } catch (const std::runtime_error&) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
}

} // namespace testkit
