#pragma once
// The punch line of an attendance row: column texts copied byte for byte, no line ending.

#include <string>
#include <string_view>

struct PunchColumns {
    std::string_view id, punchTime, machineId, deviceName, ipAddress, doorId, enrollId, employeeName;
};

std::string BuildPunchLine(const PunchColumns& columns);
