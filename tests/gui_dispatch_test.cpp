// The built programs as a user starts them: relayvane-desktop is the desktop program where a display
// is, headless where none is or when told so, and ended by a signal it stops the relay first;
// relayvane is headless even beside a display.

#include "tests/TestKit.h"
#include "tests/gui_kit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using testkit::Connects;
using namespace std::chrono_literals;

// A program in the current directory with the given options and display variables (none of
// the session's own), its output in out.txt and err.txt there.
class Program {
public:
    Program(const char* binary, const std::vector<std::string>& options, const std::vector<std::string>& display)
    {
        std::vector<std::string> env;
        for (char** var = environ; *var != nullptr; ++var) {
            const std::string entry = *var;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
                entry.rfind("QT_QPA_PLATFORM=", 0) != 0) {
                env.push_back(entry);
            }
        }
        env.insert(env.end(), display.begin(), display.end());
        std::vector<std::string> args{binary};
        args.insert(args.end(), options.begin(), options.end());

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int result = posix_spawn(&m_pid, binary, &actions, nullptr, Pointers(args).data(),
                                       Pointers(env).data());
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) {
            throw std::runtime_error(std::string("cannot start: ") + std::strerror(result));
        }
    }

    ~Program()
    {
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Signals the program and waits for its exit status.
    std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = 10s)
    {
        ::kill(m_pid, signal);
        testkit::WaitUntil([this] {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return m_status.has_value();
        }, timeout);
        return m_status;
    }

private:
    static std::vector<char*> Pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> pointers;
        for (std::string& text : texts) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
        return pointers;
    }

    pid_t m_pid = -1;
    std::optional<int> m_status;
};

bool Contains(const testkit::ScopedWorkDir& dir, const char* file, const std::string& text)
{
    return dir.ReadFile(file).find(text) != std::string::npos;
}

TEST(Dispatch, HeadlessWithoutADisplayOrWhenToldSo)
{
    struct Case {
        const char* name;
        const char* binary;
        std::vector<std::string> options;
        std::vector<std::string> display;
        bool notice;  // the "no display" notice on standard error
    };
    const Case cases[] = {
        {"no display", RELAYVANE_DESKTOP_BINARY, {}, {}, true},
        {"--headless beside a display", RELAYVANE_DESKTOP_BINARY, {"--headless"}, {"QT_QPA_PLATFORM=offscreen"}, false},
        {"the relay beside a display", RELAYVANE_BINARY, {}, {"QT_QPA_PLATFORM=offscreen", "DISPLAY=:0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        Program program(c.binary, c.options, c.display);
        EXPECT_TRUE(testkit::WaitUntil([&] { return Contains(dir, "out.txt", "] Start up complete\n"); }));
        EXPECT_EQ(program.Stop(SIGTERM), 0);
        EXPECT_EQ(Contains(dir, "err.txt", "no display available"), c.notice) << dir.ReadFile("err.txt");
    }
}

TEST(Dispatch, DesktopWhereADisplayIsAndASignalStopsTheRelayFirst)
{
    testkit::ScopedWorkDir dir;
    const int port = testkit::FreePort();
    dir.WriteFile("Relayvane.ini", "[network]\ncount=1\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=" +
                                       std::to_string(port) +
                                       "\n[database]\ndbtype=1\ndbname=att.db\nscan_interval=1\n");
    Program program(RELAYVANE_DESKTOP_BINARY, {}, {"QT_QPA_PLATFORM=offscreen"});
    // Serving with no user action, and logging to its window, not to standard output.
    ASSERT_TRUE(testkit::WaitUntil([&] { return Connects(port); }));
    EXPECT_FALSE(Contains(dir, "out.txt", "Start up complete"));
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_FALSE(Connects(port));
}

} // namespace
