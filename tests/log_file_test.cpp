#include "app/ConsoleLog.h"
#include "app/LogFile.h"
#include "base/LogChannel.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The line end the file gets for each '\n' written.
#if defined(_WIN32)
constexpr char kEol[] = "\r\n";
#else
constexpr char kEol[] = "\n";
#endif

// The text with the file's line ends.
std::string InFile(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string(kEol) : std::string(1, c);
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Every line ends in the file's line end.
        if (std::string_view(kEol) == "\r\n") {
            EXPECT_TRUE(line.ends_with('\r')) << line;
            if (line.ends_with('\r')) {
                line.pop_back();
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// The file and its older file are one log cut in two: every line whole, in order, none lost at
// the cut, and neither file over the cap.
void ExpectTail(const testkit::ScopedWorkDir& dir, std::uintmax_t nCap, const std::vector<std::string>& written)
{
    const std::string older = dir.ReadFile("Relayvane.old.log");
    const std::string current = dir.ReadFile("Relayvane.log");
    EXPECT_LE(older.size(), nCap);
    EXPECT_LE(current.size(), nCap);
    EXPECT_TRUE(older.empty() || older.ends_with(kEol));
    std::vector<std::string> kept = Lines(older);
    const std::vector<std::string> newer = Lines(current);
    kept.insert(kept.end(), newer.begin(), newer.end());
    ASSERT_LE(kept.size(), written.size());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept, std::vector<std::string>(written.end() - static_cast<std::ptrdiff_t>(kept.size()), written.end()));
}

TEST(LogFile, KeepsOneOlderFileAndNeverCutsALine)
{
    const testkit::ScopedWorkDir dir;
    constexpr std::uintmax_t nCap = 1000;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::string> written;
    {
        CLogFile log("Relayvane.log", nCap);
        ASSERT_TRUE(log.IsOpen());
        for (int i = 0; i < 400; ++i) {
            written.push_back("line " + std::to_string(i) + ' ' + std::string(random() % 60, 'x'));
            log.Stream() << written.back() + '\n' << std::flush;
        }
    }
    ExpectTail(dir, nCap, written);
    // About 16 files' worth was written: only the newest two are kept, and nothing else is made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(LogFile, ContinuesAnExistingFileAndCountsItsSize)
{
    const testkit::ScopedWorkDir dir;
    dir.WriteFile("Relayvane.log", "before 1\nbefore 2\n");
    {
        CLogFile log("Relayvane.log", 30);
        log.Stream() << "after 1\n" << std::flush;  // 26 bytes: fits
        log.Stream() << "after 2\n" << std::flush;  // would make 34: a new file
    }
    EXPECT_EQ(dir.ReadFile("Relayvane.old.log"), "before 1\nbefore 2\n" + InFile("after 1\n"));
    EXPECT_EQ(dir.ReadFile("Relayvane.log"), InFile("after 2\n"));
}

TEST(LogFile, AWriteLargerThanTheCapStaysWhole)
{
    const testkit::ScopedWorkDir dir;
    const std::string large(100, 'L');
    {
        CLogFile log("Relayvane.log", 40);
        log.Stream() << "small\n" << std::flush;
        log.Stream() << large + '\n' << std::flush;
        log.Stream() << "next\n" << std::flush;
    }
    EXPECT_EQ(dir.ReadFile("Relayvane.old.log"), InFile(large + '\n'));
    EXPECT_EQ(dir.ReadFile("Relayvane.log"), InFile("next\n"));
}

TEST(LogFile, ALineWrittenInPiecesStaysInOneFile)
{
    const testkit::ScopedWorkDir dir;
    {
        CLogFile log("Relayvane.log", 10);
        log.Stream() << "12345" << std::flush;
        log.Stream() << "6789" << std::flush;  // fills the file to its cap, the line still open
        log.Stream() << "0\n" << std::flush;
        log.Stream() << "ab" << std::flush;
        log.Stream() << "\n" << std::flush;
    }
    EXPECT_EQ(dir.ReadFile("Relayvane.old.log"), InFile("1234567890\n"));
    EXPECT_EQ(dir.ReadFile("Relayvane.log"), InFile("ab\n"));
}

// The service's log: the console log's consumer writing bursts of lines into the capped file.
TEST(LogFile, UnderTheConsoleLogEveryLineStaysWhole)
{
    const testkit::ScopedWorkDir dir;
    constexpr std::uintmax_t nCap = 4096;
    std::vector<std::string> written;
    {
        CLogFile file("Relayvane.log", nCap);
        CConsoleLog log(file.Stream());
        for (int i = 0; i < 2000; ++i) {
            written.push_back("punch " + std::to_string(i));
            PostLog(&log, "%s", written.back().c_str());
        }
    }
    for (std::string& line : written) {
        line = "[00:00:00] " + line;
    }
    // The stamps are the local time: compare the lines without them.
    const auto unstamp = [](const std::string& text) {
        std::string out;
        for (const std::string& line : Lines(text)) {
            EXPECT_EQ(line.substr(0, 1), "[") << line;
            out += "[00:00:00]" + line.substr(line.find(']') + 1) + kEol;
        }
        return out;
    };
    dir.WriteFile("Relayvane.old.log", unstamp(dir.ReadFile("Relayvane.old.log")));
    dir.WriteFile("Relayvane.log", unstamp(dir.ReadFile("Relayvane.log")));
    ExpectTail(dir, nCap, written);
}

#if defined(_WIN32)
// A reader that holds the log open without letting it be renamed (PowerShell's Get-Content
// -Wait shares reading and writing, not deleting): the file cannot start afresh and grows, and
// the older file it would have replaced keeps what it holds.
TEST(LogFile, AReaderThatHoldsTheFileKeepsTheOlderFile)
{
    const testkit::ScopedWorkDir dir;
    {
        CLogFile log("Relayvane.log", 30);
        log.Stream() << "first 1\n" << std::flush;
        log.Stream() << "first 2\n" << std::flush;
        log.Stream() << "first 3\n" << std::flush;  // 30 bytes would be 30: over to a new file
        log.Stream() << "second 1\n" << std::flush;
        const HANDLE reader = CreateFileW((dir.path() / "Relayvane.log").c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        for (int i = 0; i < 5; ++i) {
            log.Stream() << "held " << i << "\n" << std::flush;
        }
        CloseHandle(reader);
    }
    EXPECT_EQ(dir.ReadFile("Relayvane.old.log"), InFile("first 1\nfirst 2\nfirst 3\n"));
    EXPECT_EQ(dir.ReadFile("Relayvane.log").substr(0, 10), InFile("second 1\n"));
}
#endif

} // namespace
