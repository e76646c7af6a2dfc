/*
 * Turns the column texts of an attendance row into the punch line and the log line, and finds
 * those columns in a query result. The positions from FindPunchColumns let TakePunchColumns pick a
 * row's texts, which the builders then copy. Both builders overwrite out before copying, so the
 * column views must not point into it.
 */
#include "scanners/PunchLine.h"

#include "base/TextKit.h"

#include <cstring>

namespace {

// In the field order of PunchColumns, which TakePunchColumns relies on when it fills the fields by
// index.
constexpr std::array<const char*, 8> kColumnNames = {
    "ID", "PunchTime", "MachineID", "DeviceName", "IPAddress", "DoorID", "EnrollID", "EmployeeName"};

} // namespace

void BuildPunchLine(const PunchColumns& c, std::string& out)
{
    const std::string_view pieces[] = {
        "ID : ",          c.id,         " PunchTime : ", c.punchTime, " MachineID : ", c.machineId,
        " DeviceName : ", c.deviceName, " IPAddress : ", c.ipAddress, " DoorID : ",    c.doorId,
        " EnrollID : ",   c.enrollId,   " EmployeeName : ", c.employeeName};
    out.clear();
    for (const std::string_view piece : pieces) {
        // out never exceeds the limit, so room cannot wrap below zero; with 10230 bytes written, 9
        // are left and a longer piece ends the line.
        const std::size_t room = kMaxPunchLineBytes - out.size();
        if (piece.size() > room) {
            out.append(piece.substr(0, Utf8PrefixOfBytes(piece, room)));
            return;
        }
        out.append(piece);
    }
}

std::string BuildPunchLine(const PunchColumns& columns)
{
    std::string line;
    BuildPunchLine(columns, line);
    return line;
}

void BuildPunchResult(const PunchColumns& columns, std::string& out)
{
    out.assign("query result : ID = ")
        .append(columns.id)
        .append(", MachineID = ")
        .append(columns.machineId)
        .append(", DoorID = ")
        .append(columns.doorId);
}

PunchColumnPositions FindPunchColumns(int nColumns, const char* const* names)
{
    PunchColumnPositions positions;
    positions.fill(-1);
    for (int column = 0; column < nColumns; ++column) {
        for (std::size_t wanted = 0; wanted < kColumnNames.size(); ++wanted) {
            if (names[column] != nullptr && std::strcmp(names[column], kColumnNames[wanted]) == 0) {
                // The scan goes on after a match, which is what lets a later column win.
                positions[wanted] = column;
            }
        }
    }
    return positions;
}
