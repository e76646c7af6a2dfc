/*
 * Checks how one punch becomes a text line and how a query row becomes the columns behind it. Most
 * tests start from ExamplePunch, change a column and compare BuildPunchLine with FullLine, a
 * second and simpler construction of the same text without the length limit. The last two tests
 * cover picking columns out of a row by name and the row's log line, which is held against
 * snprintf.
 */
#include "scanners/PunchLine.h"

#include "base/LogTexts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Values are given by position, in the order in which the line prints them.
PunchColumns ExamplePunch()
{
    return {"1234", "2020-03-14 08:01:02", "3", "Gate", "10.1.2.3", "1", "77", "Guest"};
}

// The line as the format would print it, uncut.
std::string FullLine(const PunchColumns& c)
{
    std::string line;
    // Each label after the first carries its own leading space, so an empty value leaves two
    // spaces in a row and the last value has nothing after it.
    for (const auto& [label, value] :
         std::vector<std::pair<std::string, std::string_view>>{{"ID : ", c.id},
                                                               {" PunchTime : ", c.punchTime},
                                                               {" MachineID : ", c.machineId},
                                                               {" DeviceName : ", c.deviceName},
                                                               {" IPAddress : ", c.ipAddress},
                                                               {" DoorID : ", c.doorId},
                                                               {" EnrollID : ", c.enrollId},
                                                               {" EmployeeName : ", c.employeeName}}) {
        line += label;
        line += value;
    }
    return line;
}

TEST(PunchLine, ExampleIsExactly140Bytes)
{
    const std::string line = BuildPunchLine(ExamplePunch());
    // Spelled out by hand rather than taken from FullLine, so a label wrong in both constructions
    // would still show here.
    EXPECT_EQ(line, "ID : 1234 PunchTime : 2020-03-14 08:01:02 MachineID : 3 DeviceName : Gate IPAddress : "
                    "10.1.2.3 DoorID : 1 EnrollID : 77 EmployeeName : Guest");
    EXPECT_EQ(line.size(), 140u);
}

TEST(PunchLine, ReusedBufferHoldsOnlyTheNewLine)
{
    // Far longer than the 140 bytes of the result, so any old text left behind the new line would
    // show.
    std::string buffer(5000, 'x');
    BuildPunchLine(ExamplePunch(), buffer);
    EXPECT_EQ(buffer, BuildPunchLine(ExamplePunch()));
}

TEST(PunchLine, ValuesAreCopiedByteForByte)
{
    PunchColumns c = ExamplePunch();
    // The percent signs must come through as plain text; a value used as a printf format would be
    // interpreted instead.
    c.employeeName = "Zoë Ångström 王小明 %s %n";
    c.deviceName = "";
    const std::string line = BuildPunchLine(c);
    EXPECT_EQ(line, FullLine(c));
    EXPECT_NE(line.find("DeviceName :  IPAddress"), std::string::npos);
    EXPECT_TRUE(line.ends_with("EmployeeName : Zoë Ångström 王小明 %s %n"));
}

TEST(PunchLine, LongLinesAreCutWithoutSplittingACharacter)
{
    // One character of each UTF-8 width, repeated past the limit; every offset of the cut
    // relative to the characters is met by varying the ASCII padding in front.
    for (const std::string character : {"a", "é", "王", "😀"}) {
        for (std::size_t padding = 0; padding < 4; ++padding) {
            std::string deviceName(padding, '-');
            // Twice the limit guarantees that the cut falls inside this run, whatever the columns
            // before it take up.
            while (deviceName.size() < 2 * kMaxPunchLineBytes) {
                deviceName += character;
            }
            PunchColumns c = ExamplePunch();
            c.deviceName = deviceName;
            const std::string full = FullLine(c);
            const std::string line = BuildPunchLine(c);
            SCOPED_TRACE("character " + character + ", padding " + std::to_string(padding));
            ASSERT_LE(line.size(), kMaxPunchLineBytes);
            // No more is dropped than needed: had another whole character fitted, this sum would
            // not exceed the limit. A four-byte character may leave the line at most three bytes
            // short.
            EXPECT_GT(line.size() + character.size(), kMaxPunchLineBytes);
            EXPECT_EQ(full.compare(0, line.size(), line), 0);
            // The next byte starts a character: the cut fell between two.
            EXPECT_NE(static_cast<unsigned char>(full[line.size()]) & 0xC0, 0x80);
        }
    }
}

TEST(PunchLine, LineAtTheLimitIsWholeAndOneByteMoreIsCut)
{
    PunchColumns c = ExamplePunch();
    // Length of the line with an empty name, here 140 - 5 = 135, since "Guest" has five bytes.
    const std::size_t base = FullLine(c).size() - c.employeeName.size();
    const std::string fitting(kMaxPunchLineBytes - base, 'n');
    c.employeeName = fitting;
    EXPECT_EQ(BuildPunchLine(c), FullLine(c));

    const std::string over = fitting + "n";
    c.employeeName = over;
    // The name is all single-byte characters, so the cut lands exactly on the limit and drops just
    // the last "n".
    EXPECT_EQ(BuildPunchLine(c), FullLine(c).substr(0, kMaxPunchLineBytes));
}

TEST(PunchLine, RunOfStrayContinuationBytesIsCutAtTheLimit)
{
    PunchColumns c = ExamplePunch();
    const std::string stray(2 * kMaxPunchLineBytes, '\x80');
    c.ipAddress = stray;
    // No character starts anywhere near the cut, so stepping back to find one must not shorten the
    // line.
    EXPECT_EQ(BuildPunchLine(c).size(), kMaxPunchLineBytes);
}

TEST(PunchColumnsOfARow, LaterColumnWinsNamesMatchExactlyAndMissingIsEmpty)
{
    // The shape of the row query: the punch table's own columns (with a DoorID of its own and a
    // lower-case look-alike), then the device's and the employee's.
    const std::vector<const char*> names = {"ID", "DeviceID", "EnrollID", "PunchTime", "DoorID",
                                            "doorid", "MachineID", "DoorID", "DeviceName", "IPAddress",
                                            "employeename"};
    const std::vector<const char*> values = {"6", "3", "77", nullptr, "99", "98", "3", "1", nullptr,
                                             "10.1.2.3", "Guest"};
    const PunchColumns c =
        TakePunchColumns(FindPunchColumns(static_cast<int>(names.size()), names.data()), [&](int column) {
            // at() throws for an index outside the row, so asking for the column of a missing
            // name, such as EmployeeName here, would fail the test.
            const char* value = values.at(static_cast<std::size_t>(column));
            return value == nullptr ? std::string_view{} : std::string_view{value};
        });
    EXPECT_EQ(c.id, "6");
    EXPECT_EQ(c.punchTime, "");
    EXPECT_EQ(c.machineId, "3");
    EXPECT_EQ(c.deviceName, "");
    EXPECT_EQ(c.ipAddress, "10.1.2.3");
    // Column 7 wins over the "99" of column 4, and the lower-case "doorid" with "98" does not
    // count.
    EXPECT_EQ(c.doorId, "1");
    EXPECT_EQ(c.enrollId, "77");
    EXPECT_EQ(c.employeeName, "");
    EXPECT_EQ(BuildPunchLine(c), "ID : 6 PunchTime :  MachineID : 3 DeviceName :  IPAddress : 10.1.2.3 "
                                 "DoorID : 1 EnrollID : 77 EmployeeName : ");
}

} // namespace

// The row's log line is appended rather than printed: it must match the printed form byte for
// byte, whatever the texts hold (empty, longer than a log line's usual buffer, non-ASCII).
TEST(PunchResult, MatchesThePrintedForm)
{
    const std::string longId(300, '9');
    const std::string longDoor(5000, 'd');
    const std::string utf8 = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91";
    const std::string stray = "\x80\xff ";
    const std::vector<std::array<std::string_view, 3>> cases = {
        {"1234", "3", "1"}, {"", "", ""},          {longId, "7", longDoor}, {"-1", utf8, "0"},
        {stray, "%d", "%s"}, {" 12 ", "03", "1e3"},
    };
    // Shared by all cases on purpose: the short "-1" case follows one of over 5000 bytes, so
    // leftovers would show.
    std::string reused = "stale text that must go";
    for (const auto& [id, machine, door] : cases) {
        PunchColumns c = ExamplePunch();
        c.id = id;
        c.machineId = machine;
        c.doorId = door;
        // A precision passed to printf through an asterisk must be an int, and it bounds the read,
        // as a view need not end in a null byte.
        const auto size = [](std::string_view v) { return static_cast<int>(v.size()); };
        std::string printed(16 * 1024, '\0');
        // snprintf returns the length without the terminator, so this trims the buffer to the
        // printed text. The buffer must stay larger than the longest case.
        printed.resize(static_cast<std::size_t>(
            std::snprintf(printed.data(), printed.size(), logtext::kPunchQueryResult, size(id), id.data(),
                          size(machine), machine.data(), size(door), door.data())));
        BuildPunchResult(c, reused);
        EXPECT_EQ(reused, printed) << "id=" << id.substr(0, 20) << " machine=" << machine;
    }
}
