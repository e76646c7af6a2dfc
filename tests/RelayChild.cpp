/*
 * Starts the relay binary by fork and exec, behind a wrapper command when one is given, and
 * observes it from outside through its log file and /proc. m_pid is the child to wait for and
 * m_relayPid the process to measure and signal; they differ under a wrapper. Terminate reaps the
 * child and sets m_ended, which tells the destructor that nothing is left to end. Free functions
 * feed punches until a client gets one, open raw sockets and write settings.
 */
#include "tests/RelayChild.h"

#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/TestKit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <stdexcept>
#include <thread>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// The first child of a process, read from /proc; -1 while it has none.
pid_t FirstChildOf(pid_t parent)
{
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = -1;
    return children >> child ? child : -1;
}

} // namespace

RelayChild::RelayChild(const fs::path& binary, const fs::path& dir, std::optional<rlimit> nofile,
                       const std::vector<std::string>& wrapper)
    : m_logFile(dir / "relay.log")
{
    // Everything the child needs is prepared before fork: after it only system calls run.
    std::vector<std::string> command = wrapper;
    command.push_back(binary.string());
    command.push_back("--headless");
    std::vector<char*> argv;
    // argv points into the strings of command, hence the loop by reference; command must not
    // change before exec.
    for (std::string& arg : command) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string directory = dir.string();
    const std::string logFile = m_logFile.string();
    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        // Opened before chdir, because a log path built from a relative dir would no longer
        // resolve afterwards. For the same reason a relative binary path with a slash is looked up
        // from dir. Failures in the child show as exit status 127, or 126 for the limit.
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log < 0 || ::chdir(directory.c_str()) != 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
            ::dup2(log, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::close(log);
        // Descriptors the test process had open (sockets, databases) stay out of the relay.
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
            ::close(fd);
        }
        if (nofile) {
            if (::setrlimit(RLIMIT_NOFILE, &*nofile) != 0) {
                ::_exit(126);
            }
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    m_relayPid = m_pid;
    // Polled until the wrapper's first child appears. Without a wrapper the condition below stops
    // at its first part, and m_relayPid stays equal to m_pid.
    const auto relayStarted = [&] { return (m_relayPid = FirstChildOf(m_pid)) > 0; };
    if (!wrapper.empty() && !WaitUntil(relayStarted, std::chrono::seconds(10))) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        throw std::runtime_error("the wrapper started no relay: " + Log());
    }
}

RelayChild::~RelayChild()
{
    // After five seconds without an end the relay is killed before the wrapper, since killing the
    // wrapper alone could leave the relay running.
    if (!m_ended && !Terminate(std::chrono::seconds(5))) {
        ::kill(m_relayPid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

std::string RelayChild::Log() const
{
    std::ifstream in(m_logFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> RelayChild::LinesWith(std::string_view text) const
{
    std::ifstream log(m_logFile, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool RelayChild::WaitForLines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout) const
{
    // The count covers the whole log, so with 3 matches already there, waiting for one more takes
    // count 4.
    return WaitUntil([&] { return CountLines(text) >= count; }, timeout);
}

std::size_t RelayChild::OpenDescriptors() const
{
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(m_relayPid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

std::size_t RelayChild::StatusKiB(std::string_view field) const
{
    std::ifstream status("/proc/" + std::to_string(m_relayPid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon check demands the full field name. From "VmRSS:   5120 kB" stoul skips the
        // blanks and stops before the unit, giving 5120. A process that has exited has no such
        // line, hence the 0 below.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

std::size_t RelayChild::ResidentKiB() const { return StatusKiB("VmRSS"); }
std::size_t RelayChild::PeakResidentKiB() const { return StatusKiB("VmHWM"); }

double RelayChild::CpuSeconds() const
{
    std::ifstream stat("/proc/" + std::to_string(m_relayPid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // The text after the parenthesis starts with field 3, the state; fields 14 and 15 are user and
    // system time in clock ticks. At 100 ticks a second, 250 and 50 make 3.0 seconds.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<int> RelayChild::Terminate(std::chrono::milliseconds timeout)
{
    if (m_ended) {
        return std::nullopt;
    }
    ::kill(m_relayPid, SIGTERM);
    int status = 0;
    // Under a wrapper the signal goes to the relay but the wait is for the wrapper, which passes
    // the status on. A timeout leaves m_ended false, so a later call can try again.
    const bool ended = WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout);
    if (!ended) {
        return std::nullopt;
    }
    m_ended = true;
    // A relay killed by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int PunchUntilReceived(AttendanceDb& db, Client& client, int nextId, int deviceId, int enrollId,
                       std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    std::string last;
    int id = nextId - 1;
    // With nextId 10, punches 10 and 11 may go unseen and 12 be the first received; last is then
    // the line of 12, and 12 is returned. A round of 1.5 seconds outlasts the 1 second scan
    // interval that WriteOneRouteSettings sets.
    while (received.empty() && std::chrono::steady_clock::now() < deadline) {
        const Punch punch{++id, deviceId, enrollId};
        db.AddPunches({punch});
        last = db.LineFor(punch);
        received = client.ReadFor(std::chrono::milliseconds(1500));
    }
    while (!received.ends_with(last) && std::chrono::steady_clock::now() < deadline) {
        received += client.ReadFor(std::chrono::milliseconds(50));
    }
    return received.ends_with(last) ? id : 0;
}

int ConnectLoopback(int port, bool nonBlocking, int receiveBuffer, bool ownPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    // Set before connect, since the TCP window scale is agreed in the handshake.
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free local one; the same struct gets the
    // destination port afterwards.
    if (ownPort && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A nonblocking connect usually reports that it is still in progress, so its error does not
    // count as failure and the caller gets the descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && !nonBlocking) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void WriteOneRouteSettings(int port)
{
    profile::WriteString("network", "count", "1");
    profile::WriteString("network", "CONTROLID0", "1");
    profile::WriteString("network", "DOORID0", "1");
    profile::WriteString("network", "LISTEN_PORT0", std::to_string(port));
    profile::WriteString("database", "dbtype", "1");
    profile::WriteString("database", "dbname", "attendance.db");
    profile::WriteString("database", "scan_interval", "1");
}

} // namespace testkit
