#pragma once
// The event line of one VEvent row: labelled columns in a fixed order, no line ending.

#include <optional>
#include <string>

// A date and time as the database gives it; fraction in nanoseconds.
struct EventTimestamp {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    long fraction = 0;
};

// What a NULL EventTime reads as: date 0 of the desktop date type the line format comes from.
inline constexpr EventTimestamp kNullEventTime{1899, 12, 30, 0, 0, 0, 0};

struct EventColumns {
    int eventId = 0;
    EventTimestamp eventTime = kNullEventTime;
    int controlId = 0;
    std::optional<std::string> name;
    int doorId = 0;
    std::optional<std::string> doorName;
    int employeeId = 0;
    std::optional<std::string> employeeCode;
    std::optional<std::string> employeeName;
    std::optional<std::string> englishName;
    int sex = 0;
    int deptId = 0;
    int jobId = 0;
    std::optional<std::string> cardNo;
    int eventType = 0;
    std::optional<std::string> event;
    int level = 0;
};

// Lines are cut after this many characters (never inside a UTF-8 character).
inline constexpr std::size_t kMaxEventLineChars = 1023;

// "yyyy-mm-dd hh:mm:ss.000", at the nearest whole second.
std::string FormatEventTime(const EventTimestamp& time);

// Texts are UTF-8; a NULL text reads "NULL".
std::string BuildEventLine(const EventColumns& columns);
