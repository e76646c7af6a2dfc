// The event line: the documented example, NULL and empty texts, the time at the nearest whole
// second, and the cut at 1023 characters.

#include "scanners/EventLine.h"

#include <gtest/gtest.h>

namespace {

EventColumns Example()
{
    // englishName stays unset, which is why the expected line reads "EnglishName : NULL".
    EventColumns c;
    c.eventId = 1001;
    c.eventTime = {2020, 3, 14, 8, 1, 2, 0};
    c.controlId = 2;
    c.name = "Ctrl-2";
    c.doorId = 1;
    c.doorName = "Main";
    c.employeeId = 15;
    c.employeeCode = "E015";
    c.employeeName = "Guest";
    c.sex = 1;
    c.deptId = 3;
    c.jobId = 4;
    c.cardNo = "815";
    c.eventType = 0;
    c.event = "Card OK";
    c.level = 0;
    return c;
}

std::size_t Characters(const std::string& text)
{
    std::size_t n = 0;
    for (const char byte : text) {
        // Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx), so "é", two bytes
        // long, adds one.
        n += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

TEST(EventLine, ExampleRowGivesItsDocumentedLine)
{
    const std::string line = BuildEventLine(Example());
    EXPECT_EQ(line,
              "EventID : 1001 EventTime : 2020-03-14 08:01:02.000 ControlID : 2 Name : Ctrl-2 DoorID : 1 "
              "DoorName : Main EmployeeID : 15 EmployeeCode : E015 EmployeeName : Guest EnglishName : NULL "
              "Sex : 1 DeptID : 3 JobID : 4 CardNo : 815 EventType : 0 Event : Card OK Level : 0");
    EXPECT_EQ(line.size(), 263u);
}

TEST(EventLine, NullTextReadsNullAndEmptyTextStaysEmpty)
{
    EventColumns c = Example();
    c.name.reset();
    c.doorName = "";
    c.eventId = -7;
    const std::string line = BuildEventLine(c);
    EXPECT_TRUE(line.starts_with("EventID : -7 ")) << line;
    // An empty text keeps its label and both separators, hence the two spaces after "DoorName :";
    // only an unset one reads NULL.
    EXPECT_NE(line.find(" Name : NULL DoorID : 1 DoorName :  EmployeeID : 15 "), std::string::npos) << line;
}

struct TimeCase {
    EventTimestamp time;
    const char* text;
};

TEST(EventLine, TimeIsTakenAtTheNearestWholeSecond)
{
    // Half a second rounds up and one nanosecond less rounds down. The carry runs through the
    // whole date: 23:59:59.6 on 28 February 2020 becomes midnight of the 29th, a leap day.
    const TimeCase cases[] = {
        {{2020, 3, 14, 8, 1, 2, 0}, "2020-03-14 08:01:02.000"},
        {{2020, 3, 14, 8, 1, 2, 499'999'999}, "2020-03-14 08:01:02.000"},
        {{2020, 3, 14, 8, 1, 2, 500'000'000}, "2020-03-14 08:01:03.000"},
        {{2020, 2, 28, 23, 59, 59, 600'000'000}, "2020-02-29 00:00:00.000"},
        {{2019, 12, 31, 23, 59, 59, 999'000'000}, "2020-01-01 00:00:00.000"},
        {kNullEventTime, "1899-12-30 00:00:00.000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatEventTime(c.time), c.text);
    }
}

TEST(EventLine, LongLinesAreCutAt1023CharactersWithoutSplittingOne)
{
    // One character of each UTF-8 length, from one to four bytes, so a cut made by bytes would
    // show.
    for (const std::string& unit : {std::string("x"), std::string("é"), std::string("李"), std::string("😀")}) {
        EventColumns c = Example();
        c.event.emplace();
        // 1200 characters exceed the limit on their own, so the cut falls inside the event text
        // and the line must end in a complete unit.
        for (int i = 0; i < 1200; ++i) {
            *c.event += unit;
        }
        const std::string line = BuildEventLine(c);
        EXPECT_EQ(Characters(line), kMaxEventLineChars) << unit;
        EXPECT_TRUE(line.ends_with(unit)) << unit;
    }
    // A line of exactly 1023 characters is kept whole.
    EventColumns c = Example();
    // The example's 263 characters include the 7 of "Card OK": 256 without it, plus 767 here, make
    // 1023. The intact " Level : 0" then proves that nothing was cut.
    c.event = std::string(1023 - 263 + 7, 'y');
    EXPECT_EQ(Characters(BuildEventLine(c)), 1023u);
    EXPECT_TRUE(BuildEventLine(c).ends_with(" Level : 0"));
}

} // namespace
