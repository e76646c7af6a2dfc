/*
 * Turns the columns of one row into its labelled text line. BuildEventLine appends the fields in
 * their fixed order, takes the time from FormatEventTime, which rounds to whole seconds, and cuts
 * the finished line to its limit.
 */
#include "scanners/EventLine.h"

#include "base/TextKit.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr long kHalfSecond = 500'000'000;

// The time one second later, carried through minutes, hours, days, months and years.
EventTimestamp NextSecond(const EventTimestamp& t)
{
    using namespace std::chrono;
    // The sum starts from a day count, so the calendar handles month lengths and leap years:
    // 2024-02-28 23:59:59 becomes 2024-02-29 00:00:00.
    const sys_days date{year{t.year} / t.month / t.day};
    const auto moment = date + hours{t.hour} + minutes{t.minute} + seconds{t.second} + seconds{1};
    const auto day = floor<days>(moment);
    const year_month_day ymd{day};
    const hh_mm_ss clock{moment - day};
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(clock.hours().count()),
            static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()), 0};
}

} // namespace

std::string FormatEventTime(const EventTimestamp& time)
{
    // A fraction of 500,000,000 or more goes up and anything less is dropped: 2024-12-31
    // 23:59:59.6 gives 2025-01-01 00:00:00.000, while 23:59:59.4 stays 23:59:59.000. The
    // milliseconds printed below are therefore a constant 0.
    const EventTimestamp t = time.fraction >= kHalfSecond ? NextSecond(time) : time;
    char text[96];  // room for any int in every field
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, 0);
    return text;
}

std::string BuildEventLine(const EventColumns& c)
{
    std::string line;
    line.reserve(512);
    const auto number = [&line](const char* label, int value) { line.append(label).append(std::to_string(value)); };
    const auto text = [&line](const char* label, const std::optional<std::string>& value) {
        // An empty text leaves nothing after its label, which keeps it distinct from NULL.
        line.append(label).append(value ? *value : "NULL");
    };
    number("EventID : ", c.eventId);
    line.append(" EventTime : ").append(FormatEventTime(c.eventTime));
    number(" ControlID : ", c.controlId);
    text(" Name : ", c.name);
    number(" DoorID : ", c.doorId);
    text(" DoorName : ", c.doorName);
    number(" EmployeeID : ", c.employeeId);
    text(" EmployeeCode : ", c.employeeCode);
    text(" EmployeeName : ", c.employeeName);
    text(" EnglishName : ", c.englishName);
    number(" Sex : ", c.sex);
    number(" DeptID : ", c.deptId);
    number(" JobID : ", c.jobId);
    text(" CardNo : ", c.cardNo);
    number(" EventType : ", c.eventType);
    text(" Event : ", c.event);
    number(" Level : ", c.level);
    // Every text in the line came through the ODBC layer's wide-to-UTF-8 conversion: well formed.
    line.resize(Utf8PrefixOfCharacters(line, kMaxEventLineChars));
    return line;
}
