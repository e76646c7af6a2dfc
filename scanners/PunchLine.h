#pragma once
// The punch line of an attendance row: column texts copied byte for byte, no line ending.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct PunchColumns {
    std::string_view id, punchTime, machineId, deviceName, ipAddress, doorId, enrollId, employeeName;
};

// Lines are cut to this many bytes (a buffer of 10 240 with its terminator), never inside a
// UTF-8 character.
inline constexpr std::size_t kMaxPunchLineBytes = 10239;

// Replaces out's content with the line; out's capacity is reused from row to row.
void BuildPunchLine(const PunchColumns& columns, std::string& out);
std::string BuildPunchLine(const PunchColumns& columns);

// Replaces out's content with the log line of a delivered row, logtext::kPunchQueryResult filled
// in; appended rather than printed, as it is written once per row.
void BuildPunchResult(const PunchColumns& columns, std::string& out);

// Where each punch column sits in a result row, in the order of PunchColumns; -1 when the row has
// no column of that name. Names match exactly; a name that occurs twice takes its later column.
using PunchColumnPositions = std::array<int, 8>;
PunchColumnPositions FindPunchColumns(int nColumns, const char* const* names);

// The row's texts at those positions, textAt(column) giving a column's text (empty for NULL); a
// missing column gives empty text.
template <class TextAt>
PunchColumns TakePunchColumns(const PunchColumnPositions& positions, TextAt textAt)
{
    const auto text = [&](std::size_t wanted) -> std::string_view {
        const int column = positions[wanted];
        return column < 0 ? std::string_view{} : std::string_view{textAt(column)};
    };
    return {text(0), text(1), text(2), text(3), text(4), text(5), text(6), text(7)};
}
