#pragma once
// The built relay as a child process for long-running proofs (soak, descriptor exhaustion):
// headless in a directory of its own, its output appended to a log file there, and what the
// kernel knows of it (descriptors, resident memory, CPU time).

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class AttendanceDb;
class Client;

class RelayChild {
public:
    // Starts `binary --headless` with dir as its working directory; nofile, when given, becomes
    // its limits of open descriptors (soft and hard). A wrapper command (a sandbox that runs the
    // relay as its one child process, with the relay's exit status as its own) goes before it.
    // Throws when it cannot start.
    RelayChild(const std::filesystem::path& binary, const std::filesystem::path& dir,
               std::optional<rlimit> nofile = std::nullopt, const std::vector<std::string>& wrapper = {});
    ~RelayChild();  // ends it (SIGTERM, then SIGKILL) when still running
    RelayChild(const RelayChild&) = delete;
    RelayChild& operator=(const RelayChild&) = delete;

    // The relay itself (under a wrapper, the wrapper's child).
    pid_t Pid() const { return m_relayPid; }
    std::string Log() const;
    // The log lines that contain text, read in one pass over the log.
    std::vector<std::string> LinesWith(std::string_view text) const;
    std::size_t CountLines(std::string_view text) const { return LinesWith(text).size(); }
    bool WaitForLines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout) const;

    std::size_t OpenDescriptors() const;
    std::size_t ResidentKiB() const;      // VmRSS
    std::size_t PeakResidentKiB() const;  // VmHWM
    double CpuSeconds() const;            // user + system

    // SIGTERM and the exit status (128 + signal when killed); nullopt when it did not end in time.
    std::optional<int> Terminate(std::chrono::milliseconds timeout);

private:
    std::size_t StatusKiB(std::string_view field) const;

    pid_t m_pid = -1;       // the child this process started and waits for
    pid_t m_relayPid = -1;  // the relay: m_pid, or the wrapper's child
    std::filesystem::path m_logFile;
    bool m_ended = false;
};

// Punches committed before the relay's scanner first looked count as seen, so none of them is
// sent: commits punches of the device and employee, ids from nextId on, until one reaches the
// client, then reads until the last one has. Returns the id of the last punch committed, or 0
// when none arrived within the timeout.
int PunchUntilReceived(AttendanceDb& db, Client& client, int nextId, int deviceId, int enrollId,
                       std::chrono::milliseconds timeout);

// Writes ./Relayvane.ini for a relay on ./attendance.db (SQLite, 1 s interval) with one route,
// controller 1 and door 1 on `port`.
void WriteOneRouteSettings(int port);

// Raw loopback connections for proofs that need what testkit::Client does not give: a connection
// that the kernel completes while the relay has not accepted it (nonBlocking), or a small receive
// buffer set before the connection is made, or a local port of its own (ownPort): one bound
// before connecting, which no connection that leaves the choice to connect can share. A port taken
// at connect is unique only per destination, so without it a client of one relay port may have
// the local port of a client of another, and the relay names clients by address and port. The
// descriptor, or -1 when a blocking connect failed.
int ConnectLoopback(int port, bool nonBlocking = false, int receiveBuffer = 0, bool ownPort = false);

} // namespace testkit
