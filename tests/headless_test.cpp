// Runs the built program as a user would: in a scratch directory, headless, driven by signals.

#include "settings/Profile.h"
#include "tests/AttendanceDb.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

// Runs the relay binary as a child process and judges it by what a user can see: its log lines,
// its exit status and how it answers signals. A test first enters a scratch directory and, where
// needed, writes settings and a database there, then starts the child, which inherits that
// directory. The child's output comes through two pipes, which are read while a test waits or asks
// for the text, so progress is seen by polling the captured log. Signals are sent without waiting
// for an effect; the tests then wait for the log line or the exit that proves it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A relative name: it lands in the scratch directory, where the child also runs.
const std::string kFile = "Relayvane.ini";

// The relay as a child process in the current directory, its output captured.
class RelayProcess {
public:
    // Throws when the pipes or the process cannot be made, so a constructed object has a child
    // that was started.
    explicit RelayProcess(const std::vector<std::string>& options)
    {
        int out[2];
        int err[2];
        // Close-on-exec keeps the four pipe descriptors out of the child. The copies that adddup2
        // puts on its standard output and error do not carry the flag, so those two survive the
        // exec.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> args{RELAYVANE_BINARY};
        args.insert(args.end(), options.begin(), options.end());
        // Filled once args has its final size: the pointers lead into its strings, and a later
        // insertion could move them.
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // Returns an error number instead of setting errno. The path is used as given, without a
        // search of PATH, and the child gets this process's environment.
        const int result = posix_spawn(&m_pid, RELAYVANE_BINARY, &actions, nullptr, argv.data(), environ);
        // The parent's write ends are closed next, whether or not the spawn worked; while it held
        // them, the pipes would not report a hang-up after the child's end.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        if (result != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " RELAYVANE_BINARY);
        }
    }

    ~RelayProcess()
    {
        // Once m_status is set the child has been reaped and its pid may belong to another
        // process, so it is not signalled. Otherwise it is killed and waited for, which leaves no
        // zombie and ends it before the scratch directory, declared earlier in each test, goes
        // away.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // A copy would kill the same child and close the same descriptors a second time.
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // For a child not yet reaped. Returns before the child has acted on the signal.
    void Signal(int signal) const { ::kill(m_pid, signal); }

    // The logged texts so far, without their time stamps.
    std::vector<std::string> Lines()
    {
        Pump(0ms);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Takes finished lines only: a tail without its '\n' stays in m_stdout and shows up in a
        // later call.
        for (std::size_t end; (end = m_stdout.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = m_stdout.substr(start, end - start);
            // The stamp is 11 characters with its space: "[12:34:56] Start up complete" gives
            // "Start up complete". A shorter line is kept as it is.
            lines.push_back(line.size() >= 11 ? line.substr(11) : line);
        }
        return lines;
    }

    std::string Stdout()
    {
        Pump(0ms);
        return m_stdout;
    }

    std::string Stderr()
    {
        Pump(0ms);
        return m_stderr;
    }

    // True at count lines or more, so a test that needs an exact log compares Lines() afterwards.
    bool WaitForLineCount(std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        return WaitFor([&] { return Lines().size() >= count; }, timeout);
    }

    // Waits until the texts, in this order, follow line `from` (not necessarily adjacent).
    bool WaitForSequence(std::size_t from, const std::vector<std::string>& texts,
                         std::chrono::milliseconds timeout = 10s)
    {
        return WaitFor(
            [&] {
                const std::vector<std::string> lines = Lines();
                std::size_t found = 0;
                for (std::size_t i = from; i < lines.size() && found < texts.size(); ++i) {
                    // Moves on to the next text only when the whole line equals the current one.
                    // For texts A, B the lines A, X, B give found = 1, 1, 2 and succeed, while B,
                    // A stops at 1.
                    found += lines[i] == texts[found] ? 1 : 0;
                }
                return found == texts.size();
            },
            timeout);
    }

    // The exit status once the process has ended within the timeout.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout)
    {
        WaitFor([&] { return Exited(); }, timeout);
        // What the child wrote just before its end may still be in the pipes, and more than one
        // read can hold. Emptying them here makes Lines() complete after an exit. A child still
        // running is not drained, since it could go on writing.
        while (m_status && Pump(0ms)) {
        }
        if (m_status && WIFEXITED(*m_status)) {
            return WEXITSTATUS(*m_status);
        }
        // Death by a signal is told as a shell does: SIGKILL, 9, gives 137. No value means the
        // child outlived the timeout, which fails a comparison with 0.
        return m_status ? std::optional<int>(128 + WTERMSIG(*m_status)) : std::nullopt;
    }

    // Reaps the child when it has ended. That works once per process, so the status is kept and
    // later calls answer from it.
    bool Exited()
    {
        int status = 0;
        if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
        }
        return m_status.has_value();
    }

private:
    // Tests the condition before the clock, so even a zero timeout checks once. Pumping between
    // checks also keeps the pipes from filling up, which would block the child in its write.
    template <class Condition>
    bool WaitFor(Condition condition, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!condition()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            Pump(5ms);
        }
        return true;
    }

    // Takes what the process has written, waiting up to `wait` for something to arrive; true
    // when something was taken.
    bool Pump(std::chrono::milliseconds wait)
    {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        // A timeout and a failed poll both count as nothing taken.
        if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        bool took = false;
        char buffer[65536];
        std::string* targets[2] = {&m_stdout, &m_stderr};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP alone is read too. At the end of the stream read gives 0, nothing counts as
            // taken, and the draining loop in WaitForExit ends.
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    targets[i]->append(buffer, static_cast<std::size_t>(got));
                    took = true;
                }
            }
        }
        return took;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    // Grows from the child's start and is never trimmed, so a line index taken earlier, such as a
    // test's `before`, stays valid.
    std::string m_stdout;
    std::string m_stderr;
    // The raw status from waitpid; a value also means that the child has been reaped.
    std::optional<int> m_status;
};

// The first line comes once per process, the other four again with every failed Run. Lines are
// compared letter by letter, so the spelling has to match the relay's.
const std::vector<std::string> kStartUpWithoutSettings = {
    "Start up complete", "Net configuration is empty", "Configuration of database cannot be empty",
    "Stoping TCP server", "TCP server stop succeed"};

// Settings for the SQLite scanner on a fresh attendance database, one route 1_1 to port.
void WriteSqliteSettings(const testkit::ScopedWorkDir& dir, int port, int scanInterval)
{
    testkit::AttendanceDb db(dir.path() / "attendance.db");
    db.CreateTables();
    dir.WriteFile(kFile, "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" + std::to_string(port) +
                             "\n[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=" +
                             std::to_string(scanInterval) + "\n");
}

// Nobody is there to press Run again: a headless relay whose Run fails tries it again, after a
// pause that doubles each time; a stop ends the pause at once.
TEST(Headless, WithoutSettingsFileStaysUpTryingTheRunAgain)
{
    testkit::ScopedWorkDir dir;
    RelayProcess relay({"--headless"});
    std::vector<std::string> expected{kStartUpWithoutSettings.front()};
    // One start line and four rounds of five make 21 lines. The last comes after pauses of 1 + 2 +
    // 4 = 7 s, and the 8 s pause that follows leaves time to compare the log before a fifth try
    // adds to it.
    for (const int pause : {1, 2, 4, 8}) {
        expected.insert(expected.end(), kStartUpWithoutSettings.begin() + 1, kStartUpWithoutSettings.end());
        expected.push_back("Not serving: Run will be tried again in " + std::to_string(pause) + " s");
    }
    ASSERT_TRUE(relay.WaitForLineCount(expected.size(), 30s)) << relay.Stdout();
    EXPECT_EQ(relay.Lines(), expected);
    const std::regex stamped(R"((\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] [^\n]*\n)+)");
    EXPECT_TRUE(std::regex_match(relay.Stdout(), stamped)) << relay.Stdout();
    EXPECT_FALSE(relay.Exited());

    // Well within the 8 s pause: the stop did not wait for it.
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.WaitForExit(5s), 0);
    // A relay that was not serving adds no stop lines of its own when it is told to end.
    EXPECT_EQ(relay.Lines(), expected);
    EXPECT_EQ(relay.Stderr(), "");
}

TEST(Headless, InterruptOrTerminateEndsARunningRelayPromptly)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        testkit::ScopedWorkDir dir;
        const int port = testkit::FreePort();
        WriteSqliteSettings(dir, port, 60);
        RelayProcess relay({"--headless"});
        ASSERT_TRUE(relay.WaitForSequence(0, {"Start up complete", "Port " + std::to_string(port) + " listen successed",
                                              "connect to database successed"}))
            << relay.Stdout();
        testkit::Client client(port);
        // Accepted before the signal, so its line cannot fall between the stop lines.
        const std::string accepted = "new client, ip = 127.0.0.1, port = " + std::to_string(client.LocalPort());
        ASSERT_TRUE(relay.WaitForSequence(3, {accepted}));

        const auto signalled = Clock::now();
        relay.Signal(signal);
        EXPECT_EQ(relay.WaitForExit(5s), 0) << "signal " << signal;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
        // Tighter than the 5 s wait, so a slow stop is told apart from one that never comes.
        EXPECT_LT(elapsed, 1000ms) << "signal " << signal;
        const std::vector<std::string> lines = relay.Lines();
        // Stops the test before size() - 2 could wrap around.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Stoping TCP server");
        EXPECT_EQ(lines.back(), "TCP server stop succeed");
    }
}

TEST(Headless, HangUpRunsWhenStoppedAndAppliesTheEditedSettingsInPlaceWhenRunning)
{
    testkit::ScopedWorkDir dir;
    RelayProcess relay({"--headless"});
    // The failed Run and the line that says it will be tried again.
    const std::size_t nFailedStart = kStartUpWithoutSettings.size() + 1;
    ASSERT_TRUE(relay.WaitForLineCount(nFailedStart)) << relay.Stdout();

    // Stopped: a hang-up only runs.
    const int firstPort = testkit::FreePort();
    WriteSqliteSettings(dir, firstPort, 1);
    relay.Signal(SIGHUP);
    ASSERT_TRUE(relay.WaitForSequence(nFailedStart, {"Port " + std::to_string(firstPort) + " listen successed",
                                                     "connect to database successed"}))
        << relay.Stdout();
    // Nothing may come between the six lines of the failed start and the opened port.
    EXPECT_EQ(relay.Lines().at(nFailedStart), "Port " + std::to_string(firstPort) + " listen successed");
    // Kept connected to the old port, to see below that the reload closes it.
    testkit::Client first(firstPort);

    // Running: a hang-up applies the file as it is now, without a stop: the route's new port
    // opens, the old one closes.
    const std::size_t before = relay.Lines().size();
    const int secondPort = testkit::FreePort();
    ASSERT_TRUE(profile::WriteString("network", "LISTEN_PORT0", std::to_string(secondPort)));
    relay.Signal(SIGHUP);
    ASSERT_TRUE(relay.WaitForSequence(before, {"Port " + std::to_string(secondPort) + " listen successed",
                                               "Reload applied: routes; port " + std::to_string(secondPort) +
                                                   " opened, port " + std::to_string(firstPort) + " closed"}))
        << relay.Stdout();
    const std::vector<std::string> lines = relay.Lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
        EXPECT_NE(lines[i], "Stoping TCP server");
    }
    testkit::Client second(secondPort);
    EXPECT_TRUE(first.ReadUntilClosed().has_value());
    EXPECT_FALSE(relay.Exited());

    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.WaitForExit(5s), 0);
}

TEST(Headless, HangUpAppliesAChangedAllowList)
{
    testkit::ScopedWorkDir dir;
    const int port = testkit::FreePort();
    WriteSqliteSettings(dir, port, 60);
    ASSERT_TRUE(profile::WriteString("network", "allow", "127.0.0.2"));
    RelayProcess relay({"--headless"});
    ASSERT_TRUE(relay.WaitForSequence(0, {"Port " + std::to_string(port) + " listen successed"})) << relay.Stdout();
    // The connection is made and then closed by the relay; the client's own port in the log line
    // ties the refusal to this client.
    testkit::Client refused(port);
    ASSERT_TRUE(relay.WaitForSequence(
        0, {"client ip = 127.0.0.1, port = " + std::to_string(refused.LocalPort()) + " refused"}))
        << relay.Stdout();
    // Closed without a byte sent.
    EXPECT_EQ(refused.ReadUntilClosed(), "");

    const std::size_t before = relay.Lines().size();
    ASSERT_TRUE(profile::WriteString("network", "allow", "127.0.0.1"));
    relay.Signal(SIGHUP);
    ASSERT_TRUE(relay.WaitForSequence(before, {"Reload applied: allow"})) << relay.Stdout();
    testkit::Client admitted(port);
    EXPECT_TRUE(relay.WaitForSequence(
        before, {"new client, ip = 127.0.0.1, port = " + std::to_string(admitted.LocalPort())}))
        << relay.Stdout();

    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.WaitForExit(5s), 0);
}

// A signal that stops the relay ends its scanner's query even when the database never answers it:
// the scanner has handed on two punches and waits for the third, whose employee name never comes.
TEST(Headless, TerminateOrHangUpEndsAScannerInsideAQueryThatNeverReturns)
{
    constexpr int kNeverNamed = 666;
    for (const int signal : {SIGTERM, SIGHUP}) {
        testkit::ScopedWorkDir dir;
        const int port = testkit::FreePort();
        WriteSqliteSettings(dir, port, 1);
        testkit::AttendanceDb db(dir.path() / "attendance.db");
        db.AddDevice({1, 1, "Gate", "10.1.2.3"});
        db.AddEmployee({77, "Guest"});
        db.AddEmployee({kNeverNamed, "Never"});
        db.MakeNameEndless(kNeverNamed);
        RelayProcess relay({"--headless"});
        ASSERT_TRUE(relay.WaitForSequence(0, {"Start up complete", "connect to database successed"})) << relay.Stdout();

        // Punches written before the scanner's first look are never handed on: write them until
        // one is.
        const auto handled = [](int id) {
            return "query result : ID = " + std::to_string(id) + ", MachineID = 1, DoorID = 1";
        };
        int id = 0;
        // Leaves id at the first punch handed on, or at 51 when none of the 50 was, which the
        // assertion after the loop catches.
        while (++id <= 50) {
            db.AddPunches({{id, 1, 77}});
            if (relay.WaitForSequence(0, {handled(id)}, 1s)) {
                break;
            }
        }
        ASSERT_LE(id, 50) << relay.Stdout();
        // With id = 3, punches 4 and 5 are handed on and 6 holds the scanner in the name query.
        // Seeing 5 handled therefore puts the scanner at or just before that query when the signal
        // goes out.
        db.AddPunches({{id + 1, 1, 77}, {id + 2, 1, 77}, {id + 3, 1, kNeverNamed}});
        ASSERT_TRUE(relay.WaitForSequence(0, {handled(id + 1), handled(id + 2)}, 30s)) << relay.Stdout();

        const std::size_t before = relay.Lines().size();
        if (signal == SIGHUP) {
            // A reload that names the database anew ends the old scanner, inside its query; the
            // new scanner counts the endless punch as present and never reads it.
            ASSERT_TRUE(profile::WriteString("database", "dbname", "./attendance.db"));
            relay.Signal(signal);
            ASSERT_TRUE(relay.WaitForSequence(before, {"Reload applied: database; database scanned afresh",
                                                       "connect to database successed"},
                                              60s))
                << relay.Stdout();
            relay.Signal(SIGTERM);
        } else {
            relay.Signal(signal);
        }
        EXPECT_EQ(relay.WaitForExit(60s), 0) << "signal " << signal << "\n" << relay.Stdout();
        const std::vector<std::string> lines = relay.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Stoping TCP server");
        EXPECT_EQ(lines.back(), "TCP server stop succeed");
        // Ending the query on purpose must not be logged as a failed one.
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.starts_with("Scan Thread execute sql error:")) << line;
        }
    }
}

TEST(Headless, CommandLineOptions)
{
    struct OptionCase {
        std::vector<std::string> options;
        int status;
        std::string stdoutStarts;  // empty: nothing on standard output
        std::string stderrStarts;  // empty: nothing on standard error
    };
    const OptionCase cases[] = {
        {{"--help"}, 0, "Usage: relayvane", ""},
        {{"-h"}, 0, "Usage: relayvane", ""},
        {{"--version"}, 0, "relayvane " RELAYVANE_VERSION "\n", ""},
        {{"--headless", "--version"}, 0, "relayvane " RELAYVANE_VERSION "\n", ""},
        {{"--bogus"}, 2, "", "relayvane: unknown option '--bogus'\nUsage: relayvane"},
        {{"--headless", "extra"}, 2, "", "relayvane: unknown option 'extra'\nUsage: relayvane"},
    };
    for (const OptionCase& c : cases) {
        testkit::ScopedWorkDir dir;
        RelayProcess relay(c.options);
        EXPECT_EQ(relay.WaitForExit(10s), c.status) << c.options.front();
        EXPECT_TRUE(relay.Stdout().starts_with(c.stdoutStarts)) << relay.Stdout();
        // Every text starts with an empty one, so the check above proves nothing for an empty
        // expectation; this one demands silence there, and output elsewhere.
        EXPECT_EQ(relay.Stdout().empty(), c.stdoutStarts.empty()) << relay.Stdout();
        EXPECT_TRUE(relay.Stderr().starts_with(c.stderrStarts)) << relay.Stderr();
        EXPECT_EQ(relay.Stderr().empty(), c.stderrStarts.empty()) << relay.Stderr();
        // None of these calls may leave a settings file behind.
        EXPECT_FALSE(std::filesystem::exists(kFile));
    }
}

} // namespace
