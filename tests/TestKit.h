#pragma once
// Helpers shared by the tests: a scratch working directory, a log that records its lines,
// loopback clients, and waiting on a deadline for a condition.

#include "base/LineSink.h"
#include "base/LogChannel.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

// A fresh directory that becomes the current directory for the object's life.
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    const std::filesystem::path& path() const { return m_path; }
    // Writes a file (relative to this directory) with exactly these bytes.
    void WriteFile(const std::string& name, const std::string& bytes) const;
    std::string ReadFile(const std::string& name) const;

private:
    std::filesystem::path m_previous;
    std::filesystem::path m_path;
};

// Records every line handed to it; lines can be awaited.
class RecordingLog : public ILogChannel {
public:
    void AddLog(std::unique_ptr<std::string> text) override;
    void ClearLog() override;
    std::vector<std::string> Lines() const;
    // Waits until a line equal to `line` (or starting with it when prefix is true) was logged.
    bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = 10s,
                     bool prefix = false) const;
    // Number of lines that start with prefix.
    std::size_t Count(const std::string& prefix) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// One line as a scanner handed it over.
struct SentLine {
    int nControlID;
    int nDoorID;
    std::string bytes;
    bool operator==(const SentLine&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SentLine& line);

// Records every line handed over to it, in order, in place of the server.
class RecordingSink : public ILineSink {
public:
    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override;
    std::vector<SentLine> Lines() const;

private:
    mutable std::mutex m_mutex;
    std::vector<SentLine> m_lines;
};

// Runs a shell command with its output discarded; throws when it fails.
void RunCommand(const std::string& command);
// The path in single quotes, for a shell command.
std::string Quoted(const std::filesystem::path& path);

// Polls cond until it holds or the timeout passes; returns its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

// Runs call on a thread of its own and expects it to return before the deadline. A call that
// never returns leaves a thread that can be neither joined nor left behind: the test process then
// ends at once, failed, saying what hung.
void ExpectReturnsWithin(const std::function<void()>& call, std::chrono::milliseconds deadline,
                         const std::string& what);

// SQLite's sequence without end, n(x) = 1, 2, 3, ...: a query that reads it to its end never
// returns, as a query does on a database that stops answering.
inline const std::string kEndlessSequence = "with recursive n(x) as (select 1 union all select x + 1 from n) ";

// The local port of a connected socket.
int LocalPortOf(int fd);

// What pushing a stalled client out leaves: every line sent, and what a reader that kept up got.
struct StalledClientRun {
    std::string sent;
    std::string received;
    bool bDropped = false;
};
// Sends numbered lines of 140 bytes in rounds of 1 MiB (80 at most) until dropped() holds, while
// a thread collects with readSome (a short bounded read) and the sender keeps it within a round
// behind, so that only a client that stopped reading falls far back; then lets the reader take
// the rest.
StalledClientRun RunPastStalledClient(const std::function<void(const std::string&)>& send,
                                      const std::function<std::string()>& readSome,
                                      const std::function<bool()>& dropped);

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Whether something accepts connections on 127.0.0.1:port right now.
bool Connects(int port);

// Holds a port on every IPv4 interface with a listener of its own, without SO_REUSEADDR, as another
// program would, so that nobody else can bind it; until Release.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder() { Release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool Held() const { return m_bHeld; }
    void Release();

private:
    int m_fd;
    bool m_bHeld = false;
};

// A blocking loopback TCP client.
class Client {
public:
    explicit Client(int port);  // connects to 127.0.0.1:port; throws on failure
    // Connects to host:port (IPv4 or IPv6 address text), from the local address `from` when given
    // (any 127.x address is this machine's); throws on failure.
    Client(const std::string& host, int port, const std::string& from = "");
    ~Client();
    Client(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Reads until exactly n bytes arrived or the timeout passed; returns what arrived.
    std::string ReadExactly(std::size_t n, std::chrono::milliseconds timeout = 10s);
    // Reads whatever arrives within the window (to prove that nothing more comes).
    std::string ReadFor(std::chrono::milliseconds window);
    // Reads until the peer closes or resets the connection: what arrived before, or nullopt when
    // it was still open at the timeout.
    std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds timeout = 10s);
    void SendBytes(const std::string& bytes);
    void Close();
    int LocalPort() const { return LocalPortOf(m_fd); }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// A client of 127.0.0.1:port, retried until the port accepts it or the timeout passes (then the
// last failure is thrown): for a relay that opens its ports in a process of its own.
Client ConnectWithin(int port, std::chrono::milliseconds timeout = 10s);

} // namespace testkit
