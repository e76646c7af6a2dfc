// The punch line from arbitrary column texts (any bytes, any length, empty): the labels and the
// texts byte for byte in their order; a line longer than its buffer is cut at the limit, never
// inside a UTF-8 character; a reused output buffer gives the same line. Also the column lookup
// over arbitrary result rows: the later of two equal names wins, missing or NULL gives "".

#include "scanners/PunchLine.h"
#include "tests/fuzz/WellFormedUtf8.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Fail(const char* what)
{
    std::fprintf(stderr, "punch line property violated: %s\n", what);
    std::abort();
}

constexpr std::array<const char*, 8> kNames = {
    "ID", "PunchTime", "MachineID", "DeviceName", "IPAddress", "DoorID", "EnrollID", "EmployeeName"};

void CheckLine(FuzzedDataProvider& input)
{
    std::array<std::string, 8> texts;
    for (std::string& text : texts) {
        text = input.ConsumeRandomLengthString(4096);
    }
    // Stretch one column so that lines beyond the buffer are common.
    const std::size_t stretch = input.ConsumeIntegralInRange<std::size_t>(0, 12000);
    std::string& stretched = texts[input.ConsumeIntegralInRange<std::size_t>(0, 7)];
    if (!stretched.empty()) {
        while (stretched.size() < stretch) {
            stretched += stretched;
        }
    }
    const PunchColumns columns{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7]};

    const std::string whole = "ID : " + texts[0] + " PunchTime : " + texts[1] + " MachineID : " + texts[2] +
                              " DeviceName : " + texts[3] + " IPAddress : " + texts[4] + " DoorID : " +
                              texts[5] + " EnrollID : " + texts[6] + " EmployeeName : " + texts[7];
    const std::string line = BuildPunchLine(columns);
    if (whole.size() <= kMaxPunchLineBytes) {
        if (line != whole) {
            Fail("the line is not the columns byte for byte");
        }
    } else {
        const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
        if (line.size() > kMaxPunchLineBytes || line.size() + 3 < kMaxPunchLineBytes ||
            whole.compare(0, line.size(), line) != 0) {
            Fail("a long line is not cut at the limit");
        }
        if (line.size() < kMaxPunchLineBytes && !continuation(whole[kMaxPunchLineBytes])) {
            Fail("a long line is cut short although the limit falls between characters");
        }
        if (IsWellFormedUtf8(whole) && !IsWellFormedUtf8(line)) {
            Fail("a long line is cut inside a character");
        }
    }
    static std::string reused;  // keeps its capacity and old bytes from the previous input
    BuildPunchLine(columns, reused);
    if (reused != line) {
        Fail("a reused buffer gives another line");
    }
}

void CheckColumnLookup(FuzzedDataProvider& input)
{
    const int count = input.ConsumeIntegralInRange<int>(0, 24);
    std::vector<std::string> names(count), values(count);
    std::vector<const char*> namePointers(count), valuePointers(count);
    for (int i = 0; i < count; ++i) {
        names[i] = input.ConsumeBool() ? kNames[input.ConsumeIntegralInRange<std::size_t>(0, 7)]
                                       : input.ConsumeRandomLengthString(16).c_str();
        values[i] = input.ConsumeRandomLengthString(32).c_str();
        namePointers[i] = names[i].c_str();
        valuePointers[i] = input.ConsumeIntegralInRange(0, 5) == 0 ? nullptr : values[i].c_str();
    }
    const PunchColumnPositions positions = FindPunchColumns(count, namePointers.data());
    const PunchColumns taken = TakePunchColumns(positions, [&](int column) {
        const char* value = valuePointers[static_cast<std::size_t>(column)];
        return value == nullptr ? std::string_view{} : std::string_view{value};
    });
    const std::array<std::string_view, 8> got = {taken.id,       taken.punchTime, taken.machineId,
                                                 taken.deviceName, taken.ipAddress, taken.doorId,
                                                 taken.enrollId, taken.employeeName};
    for (std::size_t wanted = 0; wanted < kNames.size(); ++wanted) {
        int last = -1;
        for (int i = 0; i < count; ++i) {
            if (names[i] == kNames[wanted]) {
                last = i;
            }
        }
        const std::string_view expected =
            (last < 0 || valuePointers[last] == nullptr) ? std::string_view{} : std::string_view{values[last]};
        if (positions[wanted] != last || got[wanted] != expected) {
            Fail("a column is taken from the wrong place");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    CheckLine(input);
    CheckColumnLookup(input);
    return 0;
}
