// The state file's writer at a reload that swaps the MQTT publisher: a position is written only once
// the publisher that holds its lines has them acknowledged, whichever publisher that is. A scanner
// stand-in names the position; the publishers and the broker are real.

#include "app/ResumeState.h"
#include "scanners/DBBase.h"
#include "server/mqtt/MqttPublisher.h"
#include "server/mqtt/MqttSettings.h"
#include "settings/Profile.h"
#include "tests/MqttKit.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands for a scanner that has handed on the rows the test names.
class StandInScanner : public CDBBase {
public:
    int Start() override { return 1; }
    void Stop() override {}
    void HandedOn(int nId) { SetPosition(nId); }

protected:
    void WakeWorker() override {}
};

class ResumeHandOver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(profile::WriteString("database", "resume", "1")); }

    void TearDown() override
    {
        if (HasFailure()) {
            for (const std::string& line : log.Lines()) {
                std::printf("log: %s\n", line.c_str());
            }
        }
    }

    std::optional<int> Stored() const
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("position=")) {
                return std::stoi(line.substr(9));
            }
        }
        return std::nullopt;
    }

    // Row id goes to publisher, and the scanner's position moves to it.
    void HandOn(CMqttPublisher& publisher, int nId)
    {
        const std::string line = "ID : " + std::to_string(nId);
        publisher.Send(1, 1, line.data(), line.size());
        scanner.HandedOn(nId);
    }

    static MqttSettings Settings(const std::string& url)
    {
        MqttSettings settings;
        settings.strUrl = url;
        settings.strClientId = "relayvane-resume-test";
        return settings;
    }

    testkit::ScopedWorkDir dir;
    testkit::RecordingLog log;
    const fs::path file = dir.path() / "Relayvane.state";
    StandInScanner scanner;
    CResumeState resume{&log, file};
};

// Lines that the scanner sent once the new publisher was swapped in wait, held, in the new
// publisher while the old one drains; what the old one settled says nothing of them.
TEST_F(ResumeHandOver, APositionWhoseLinesWaitInTheNewPublisherIsWrittenOnlyOnceItHasThem)
{
    testkit::MosquittoBroker broker(dir.path() / "broker");
    resume.Prepare(scanner, 1, "attendance.db");
    CMqttPublisher old(&log, Settings(broker.Url()));
    ASSERT_EQ(old.Start(), 1);
    ASSERT_TRUE(log.WaitForLine("MQTT connected to " + broker.Url()));
    HandOn(old, 5);
    resume.Follow(scanner, &old);
    ASSERT_TRUE(testkit::WaitUntil([&] { return Stored() == 5; }));

    // The reload, as the run controller does it.
    CMqttPublisher next(&log, Settings(broker.Url()));
    ASSERT_EQ(next.Start(true), 1);
    resume.BeginSwitch();
    HandOn(next, 6);
    old.Stop();
    resume.SwitchPublisher(&next);
    EXPECT_EQ(Stored(), 5) << "row 6 waits, unpublished, in the held publisher";

    next.Release();
    EXPECT_TRUE(testkit::WaitUntil([&] { return Stored() == 6; }));
    next.Stop();
    resume.Finish();
    EXPECT_EQ(Stored(), 6);
}

// A reload that starts publishing: the rows that went to the new publisher hold the position back
// like any other, here behind a broker that never answers.
TEST_F(ResumeHandOver, APublisherAddedByAReloadHoldsThePositionBackToo)
{
    const std::string unreachable = "mqtt://127.0.0.1:" + std::to_string(testkit::FreePort());
    resume.Prepare(scanner, 1, "attendance.db");
    scanner.HandedOn(5);
    resume.Follow(scanner, nullptr);
    ASSERT_TRUE(testkit::WaitUntil([&] { return Stored() == 5; }));

    CMqttPublisher next(&log, Settings(unreachable));
    ASSERT_EQ(next.Start(), 1);
    resume.BeginSwitch();
    HandOn(next, 6);
    resume.SwitchPublisher(&next);
    EXPECT_EQ(Stored(), 5);
    next.Stop();
    resume.Finish();
    EXPECT_EQ(Stored(), 5) << "row 6 never reached a broker";
}

} // namespace
