#include "scanners/FileWatch.h"

#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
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

#if defined(__linux__)
// While the watch's thread is held up, a folder busy with other files fills the kernel's queue of
// changes and the database's own change is dropped from it: the overflow stands for that change.
TEST_F(FileWatchTest, AChangeDroppedFromAFullQueueIsStillReported)
{
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> bHeld{false};
    CFileWatch watch("attendance.db", [&](bool) {
        if (++reports == 1) {
            bHeld = true;
            released.wait();
        }
    });
    dir.WriteFile("attendance.db", "created");
    EXPECT_TRUE(testkit::WaitUntil([&] { return bHeld.load(); }));

    long nQueued = 16384;
    if (std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        EXPECT_EQ(std::fscanf(limit, "%ld", &nQueued), 1);
        std::fclose(limit);
    }
    // Alternating between two files, so that the kernel merges none of the changes.
    std::FILE* a = std::fopen((dir.path() / "photo-a.jpg").string().c_str(), "wb");
    std::FILE* b = std::fopen((dir.path() / "photo-b.jpg").string().c_str(), "wb");
    if (a == nullptr || b == nullptr) {
        release.set_value();  // the watch's thread must not stay held when the test ends
        FAIL() << "cannot write beside the database";
    }
    for (long i = 0; i < nQueued; ++i) {
        std::FILE* file = i % 2 == 0 ? a : b;
        std::fputc('x', file);
        std::fflush(file);
    }
    std::fclose(a);
    std::fclose(b);
    dir.WriteFile("attendance.db", "written");

    release.set_value();
    EXPECT_TRUE(testkit::WaitUntil([&] { return reports >= 2; })) << "the database's change went unreported";
}
#endif

TEST_F(FileWatchTest, AFolderThatCannotBeWatchedLeavesTheWatchInactive)
{
    const CFileWatch watch("missing/attendance.db", [this](bool) { ++reports; });
    EXPECT_FALSE(watch.Active());
}

} // namespace
