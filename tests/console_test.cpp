#include "app/ConsoleLog.h"
#include "base/LogTextPool.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>

namespace {

using namespace std::chrono_literals;

// An output that the test can read while the log writes to it, count flushes on, and hold
// (the consumer then blocks in its next write until the hold is released).
class WatchedOutput : public std::streambuf {
public:
    std::string Text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    int Flushes() const
    {
        std::lock_guard lock(m_mutex);
        return m_flushes;
    }
    // Takes effect at the next write. Each Hold() needs a Release() before the log ends, or the
    // log waits for a consumer that cannot move.
    void Hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    // True once the consumer sits blocked in a write.
    bool Blocked() const
    {
        std::lock_guard lock(m_mutex);
        return m_blocked;
    }

protected:
    // The wait gives up the mutex, so Text(), Blocked() and Release() still work while a write is
    // held. The full count is returned because a smaller one would put the stream into a failed
    // state.
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::unique_lock lock(m_mutex);
        // Set before the wait lets go of the mutex: whoever sees Blocked() true knows that this
        // write's text is not appended yet.
        m_blocked = m_held;
        m_changed.wait(lock, [this] { return !m_held; });
        m_blocked = false;
        m_text.append(data, static_cast<std::size_t>(count));
        return count;
    }
    // No put area is ever set up, so single characters arrive here; passing them through xsputn
    // makes them obey the hold too. not_eof keeps the result from reading as a failure.
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override
    {
        std::lock_guard lock(m_mutex);
        ++m_flushes;
        return 0;
    }

private:
    // Guards all the fields below; mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
    int m_flushes = 0;
    bool m_held = false;
    bool m_blocked = false;
};

// Blocks the log's consumer in the write of a first line, until output.Release(). False (and
// nothing held) when the consumer never got there.
bool HoldConsumer(WatchedOutput& output, CConsoleLog& log)
{
    // Held before the line is added; the other way round the consumer could write it before the
    // hold began.
    output.Hold();
    log.AddLog(std::make_unique<std::string>("held"));
    if (testkit::WaitUntil([&] { return output.Blocked(); })) {
        return true;
    }
    // Without this, a consumer arriving late would block for good and the log could not end.
    output.Release();
    return false;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    // A final newline adds no empty entry: "a\nb\n" gives two lines, so the size is the number of
    // lines written.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

int SecondOfDay(const std::string& stampedLine)
{
    // Reads the fixed columns of "[hh:mm:ss] ": "[08:01:02] x" gives 8 * 3600 + 1 * 60 + 2 =
    // 28862.
    return std::stoi(stampedLine.substr(1, 2)) * 3600 + std::stoi(stampedLine.substr(4, 2)) * 60 +
           std::stoi(stampedLine.substr(7, 2));
}

int LocalSecondOfDayNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

TEST(ConsoleLog, StampsEachLineWithTheLocalTime)
{
    std::ostringstream out;
    const int before = LocalSecondOfDayNow();
    {
        CConsoleLog log(out);
        log.AddLog(std::make_unique<std::string>("Start up complete"));
        // A null text adds no line, an empty one adds a bare stamp, and ClearLog neither removes
        // nor adds output: five calls, three lines.
        log.AddLog(nullptr);
        log.AddLog(std::make_unique<std::string>(""));
        log.ClearLog();
        log.AddLog(std::make_unique<std::string>("Port 5000 listen successed, émoji 😀"));
    }
    const int after = LocalSecondOfDayNow();
    const std::vector<std::string> lines = SplitLines(out.str());
    ASSERT_EQ(lines.size(), 3u) << out.str();
    const std::regex stamp(R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] )");
    const std::string texts[] = {"Start up complete", "", "Port 5000 listen successed, émoji 😀"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The stamp alone is 11 characters, which is all an empty text leaves; on a shorter line
        // substr(11) would throw.
        ASSERT_GE(lines[i].size(), 11u);
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 11), stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(11), texts[i]);
        if (before <= after) {  // not across midnight
            EXPECT_GE(SecondOfDay(lines[i]), before);
            EXPECT_LE(SecondOfDay(lines[i]), after);
        }
    }
    EXPECT_EQ(out.str().back(), '\n');
}

TEST(ConsoleLog, KeepsEachThreadsOrderAndWritesEverythingBeforeItEnds)
{
    constexpr int kPerThread = 20000;
    std::ostringstream out;
    {
        CConsoleLog log(out);
        auto produce = [&log](char name) {
            for (int i = 0; i < kPerThread; ++i) {
                log.AddLog(std::make_unique<std::string>(std::string(1, name) + " " + std::to_string(i)));
            }
        };
        std::thread a(produce, 'A');
        std::thread b(produce, 'B');
        a.join();
        b.join();
    }
    int next[2] = {0, 0};
    const std::vector<std::string> lines = SplitLines(out.str());
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    for (const std::string& line : lines) {
        // In "[08:01:02] A 17" the producer's letter is at 11 and its number starts at 13. The two
        // producers may interleave freely, but each one's numbers must rise by exactly one, so a
        // lost, repeated or swapped line fails.
        const int thread = line.at(11) == 'A' ? 0 : 1;
        ASSERT_EQ(std::stoi(line.substr(13)), next[thread]) << line;
        ++next[thread];
    }
}

TEST(ConsoleLog, WritesALineAtOnceWhenIdle)
{
    // Declared before the stream and the log, so that it is destroyed after them and the consumer
    // never writes to a dead buffer.
    WatchedOutput output;
    std::ostream out(&output);
    CConsoleLog log(out);
    log.AddLog(std::make_unique<std::string>("first"));
    // The flush is waited for as well, since the text is visible before it. Only then is the
    // second line added, to a log that is idle again.
    EXPECT_TRUE(testkit::WaitUntil([&] { return output.Text().ends_with("] first\n") && output.Flushes() >= 1; }));
    log.AddLog(std::make_unique<std::string>("second"));
    EXPECT_TRUE(testkit::WaitUntil([&] { return output.Text().ends_with("] second\n") && output.Flushes() >= 2; }));
}

TEST(ConsoleLog, LinesWaitingTogetherShareAFlush)
{
    constexpr int kLines = 20000;
    WatchedOutput output;
    std::ostream out(&output);
    {
        CConsoleLog log(out);
        ASSERT_TRUE(HoldConsumer(output, log));
        // The producer is never held up by the blocked output.
        for (int i = 0; i < kLines; ++i) {
            log.AddLog(std::make_unique<std::string>("line " + std::to_string(i)));
        }
        output.Release();
    }
    EXPECT_EQ(SplitLines(output.Text()).size(), kLines + 1u);
    // A flush for every line would make 20001; the bound leaves room for a few batches only.
    EXPECT_LE(output.Flushes(), 3);
}

TEST(ConsoleLog, StampIsTheTimeOfWritingNotOfAdding)
{
    WatchedOutput output;
    std::ostream out(&output);
    {
        CConsoleLog log(out);
        ASSERT_TRUE(HoldConsumer(output, log));
        const std::time_t added = std::time(nullptr);
        log.AddLog(std::make_unique<std::string>("late"));
        // Lets the clock pass into another second while the line is queued. Added at 08:01:02 and
        // released at 08:01:03, a stamp taken on adding would be one second too small.
        EXPECT_TRUE(testkit::WaitUntil([&] { return std::time(nullptr) > added; }, 3s));
        const int laterSecond = LocalSecondOfDayNow();
        output.Release();
        ASSERT_TRUE(testkit::WaitUntil([&] { return output.Text().ends_with("] late\n"); }));
        const std::vector<std::string> lines = SplitLines(output.Text());
        if (laterSecond != 0) {  // not across midnight
            EXPECT_GE(SecondOfDay(lines.back()), laterSecond);
        }
    }
}

} // namespace

TEST(PostLog, FormatsShortAndLongLinesWhole)
{
    testkit::RecordingLog log;
    const std::string longText(1000, 'x');
    PostLog(&log, "Port %d listen successed", 5000);
    PostLog(&log, "Failed to connect database:%s", longText.c_str());
    PostLog(&log, "%s", "");
    PostLog(nullptr, "dropped %d", 1);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"Port 5000 listen successed", "Failed to connect database:" + longText, ""}));
}

// A pipe of the smallest size: POSIX alone.
#if !defined(_WIN32)
// Writes straight into a descriptor, blocking while it takes nothing (a full pipe).
class DescriptorOutput : public std::streambuf {
public:
    explicit DescriptorOutput(int fd) : m_fd(fd) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::streamsize done = 0;
        while (done < count) {
            const ssize_t n = ::write(m_fd, data + done, static_cast<std::size_t>(count - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += n;
        }
        return done;
    }
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            const char ch = traits_type::to_char_type(c);
            return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
        }
        return traits_type::not_eof(c);
    }

private:
    int m_fd;
};

// Standard output going to a pipe whose reader stalls: no more lines wait than the bound, the rest
// are dropped, and once the reader takes the output again the count of the dropped ones follows
// the lines written before them, exactly the gap they left.
TEST(ConsoleLog, StalledReaderLeavesTheQueueBoundedAndTheDropCountFollows)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: the stall comes early
    constexpr std::size_t kAdded = 4 * CConsoleLog::kMaxWaitingLines;
    DescriptorOutput buffer(fds[1]);
    std::ostream out(&buffer);
    std::string text;
    std::thread reader;
    {
        CConsoleLog log(out);
        for (std::size_t i = 0; i < kAdded; ++i) {
            log.AddLog(std::make_unique<std::string>("line " + std::to_string(i)));
        }
        // Nobody has read the pipe so far; now the reader resumes.
        reader = std::thread([&] {
            std::array<char, 65536> chunk;
            for (ssize_t n; (n = ::read(fds[0], chunk.data(), chunk.size())) != 0;) {
                if (n > 0) {
                    text.append(chunk.data(), static_cast<std::size_t>(n));
                } else if (errno != EINTR) {
                    break;
                }
            }
        });
    }  // every line still waiting is written before the log ends
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    const std::regex written(R"(\[\d\d:\d\d:\d\d\] line (\d+))");
    const std::regex dropped(R"(\[\d\d:\d\d:\d\d\] (\d+) log lines dropped)");
    std::size_t nWritten = 0;
    std::size_t nDropped = 0;
    std::size_t nCountLines = 0;
    long long previous = -1;  // the last line number seen, with the dropped ones counted in
    for (const std::string& line : SplitLines(text)) {
        std::smatch match;
        if (std::regex_match(line, match, written)) {
            const long long number = std::stoll(match[1]);
            ASSERT_EQ(number, previous + 1) << "a line went missing without a count";
            previous = number;
            ++nWritten;
        } else if (std::regex_match(line, match, dropped)) {
            const long long count = std::stoll(match[1]);
            ASSERT_GT(count, 0);
            previous += count;
            nDropped += static_cast<std::size_t>(count);
            ++nCountLines;
        } else {
            FAIL() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(nWritten + nDropped, kAdded);
    EXPECT_GE(nCountLines, 1u);
    // Written: what the pipe held, the batch the writer was blocked in, and the lines waiting
    // behind it, at most the bound each.
    EXPECT_LE(nWritten, 2 * CConsoleLog::kMaxWaitingLines + 8192);
}
#endif

// Texts of written lines come back to producers, empty; a text grown large does not.
TEST(ConsoleLog, WrittenTextsAreTakenAgainEmpty)
{
    constexpr int kLines = 100;
    constexpr std::size_t kLargeText = 64 * 1024;
    // Earlier lines of this process may have filled the spares: a thread takes them all first.
    std::thread([] {
        // Runs once more than the largest number of spares; each text taken is freed at once, as
        // nothing keeps the returned pointer.
        for (std::size_t i = 0; i <= kMaxSpareLogTexts; ++i) {
            TakeLogText();
        }
    }).join();
    // Addresses kept for comparison only; the texts belong to the log once added, so these must
    // not be dereferenced.
    std::vector<const std::string*> added;
    {
        std::ostringstream out;
        CConsoleLog log(out);
        for (int i = 0; i < kLines; ++i) {
            auto text = std::make_unique<std::string>("query result : ID = " + std::to_string(i) +
                                                      ", MachineID = 1, DoorID = 1");
            added.push_back(text.get());
            log.AddLog(std::move(text));
        }
        log.AddLog(std::make_unique<std::string>(kLargeText, 'x'));
    }  // the consumer has written every line before the log ends
    // Keeps every taken text alive, so that no address can be freed and counted a second time.
    std::vector<std::unique_ptr<std::string>> taken;
    int nFound = 0;
    // A new thread holds no spare texts of its own: it takes what the log gave back.
    std::thread taker([&] {
        for (int i = 0; i < 2 * kLines; ++i) {
            taken.push_back(TakeLogText());
            const std::string& text = *taken.back();
            EXPECT_TRUE(text.empty());
            EXPECT_LT(text.capacity(), kLargeText);
            nFound += static_cast<int>(std::count(added.begin(), added.end(), &text));
        }
    });
    // Joined before nFound is read, since the taker changes it without a lock.
    taker.join();
    EXPECT_EQ(nFound, kLines);
}
