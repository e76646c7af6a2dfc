#include "scanners/FileWatch.h"

#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;

// A watch on attendance.db in a scratch folder that counts its reports.
class FileWatchTest : public ::testing::Test {
protected:
    testkit::ScopedWorkDir dir;
    std::atomic<int> reports{0};

    // Whether something done to the folder is reported within the window (a deadline for what
    // should come, a short look for what should not).
    bool Reported(const CFileWatch& watch, const std::function<void()>& change, std::chrono::milliseconds window = 10s)
    {
        EXPECT_TRUE(watch.Active());
        const int before = reports;
        change();
        return testkit::WaitUntil([&] { return reports > before; }, window);
    }
};

TEST_F(FileWatchTest, TheDatabaseAndItsCompanionsAreReportedWhateverHappensToThem)
{
    CFileWatch watch("attendance.db", [this](bool) { ++reports; });
    for (const std::string name : {"attendance.db", "attendance.db-wal", "attendance.db-journal"}) {
        EXPECT_TRUE(Reported(watch, [&] { dir.WriteFile(name, "created"); })) << name << " created";
        EXPECT_TRUE(Reported(watch, [&] { dir.WriteFile(name, "written"); })) << name << " written";
        EXPECT_TRUE(Reported(watch, [&] { std::filesystem::remove(dir.path() / name); })) << name << " deleted";
        dir.WriteFile("incoming", "new file");
        EXPECT_TRUE(Reported(watch, [&] { std::filesystem::rename(dir.path() / "incoming", dir.path() / name); }))
            << name << " renamed over";
        EXPECT_TRUE(Reported(watch, [&] { std::filesystem::rename(dir.path() / name, dir.path() / "gone"); }))
            << name << " renamed away";
    }
}

TEST_F(FileWatchTest, OnlyTheRollbackJournalGoingAwayEndsACommit)
{
    std::atomic<int> commitsEnded{0};
    CFileWatch watch("attendance.db", [&](bool bCommitEnded) {
        commitsEnded += bCommitEnded ? 1 : 0;
        ++reports;
    });
    const struct {
        const char* what;
        std::function<void()> change;
        bool bCommitEnded;
    } cases[] = {
        {"journal created", [&] { dir.WriteFile("attendance.db-journal", "j"); }, false},
        {"database written", [&] { dir.WriteFile("attendance.db", "d"); }, false},
        {"journal deleted", [&] { std::filesystem::remove(dir.path() / "attendance.db-journal"); }, true},
        {"log created", [&] { dir.WriteFile("attendance.db-wal", "w"); }, false},
        {"log deleted", [&] { std::filesystem::remove(dir.path() / "attendance.db-wal"); }, false},
        {"database deleted", [&] { std::filesystem::remove(dir.path() / "attendance.db"); }, false},
    };
    for (const auto& c : cases) {
        const int before = commitsEnded;
        EXPECT_TRUE(Reported(watch, c.change)) << c.what;
        if (c.bCommitEnded) {
            // A late report of the step before may end the wait above: wait for this change's own.
            EXPECT_TRUE(testkit::WaitUntil([&] { return commitsEnded - before == 1; }, 10s)) << c.what;
        } else {
            EXPECT_EQ(commitsEnded - before, 0) << c.what;
        }
    }
}

TEST_F(FileWatchTest, OtherFilesOfTheFolderAreNotReported)
{
    CFileWatch watch((dir.path() / "attendance.db").string(), [this](bool) { ++reports; });
    // The shared-memory file changes through a mapping with every read; a log may sit beside.
    for (const std::string name : {"attendance.db-shm", "relay.log", "attendance.d", "attendance.db-journal2"}) {
        EXPECT_FALSE(Reported(watch, [&] { dir.WriteFile(name, "written"); }, 200ms)) << name;
    }
}

TEST_F(FileWatchTest, AFolderThatCannotBeWatchedLeavesTheWatchInactive)
{
    const CFileWatch watch("missing/attendance.db", [this](bool) { ++reports; });
    EXPECT_FALSE(watch.Active());
}

} // namespace
