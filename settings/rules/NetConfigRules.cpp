#include "settings/rules/NetConfigRules.h"

#include "base/DecimalText.h"
#include "settings/rules/SaveKeys.h"

#include <algorithm>

namespace netconfig {

namespace {

constexpr const char* kSection = "network";
constexpr const char* kUnset = "-1";

std::string Key(int column, std::size_t index) { return kHeaders[column] + std::to_string(index); }

} // namespace

std::vector<Row> Load(const std::filesystem::path& file)
{
    const int count = profile::GetInt(kSection, "count", 0, file);
    std::vector<Row> rows;
    for (int n = 0; n < count; ++n) {
        Row& row = rows.emplace_back();
        for (int column = 0; column < kColumns; ++column) {
            row[column] = profile::GetString(kSection, Key(column, n), kUnset, profile::kTextBufferSize, file);
        }
    }
    return rows;
}

Row NewRow() { return {kUnset, kUnset, kUnset}; }

OkVerdict Ok(const std::vector<Row>& rows, const std::filesystem::path& file)
{
    const bool allAboveZero = std::ranges::all_of(rows, [](const Row& row) {
        return std::ranges::all_of(row, [](const std::string& cell) { return DecimalToInt(cell) >= 1; });
    });
    if (!allAboveZero) {
        return OkVerdict::Stay("ControlID, DoorID, ListenPort should large than 0");
    }
    KeyValues keys = {{"count", std::to_string(rows.size())}};
    for (std::size_t n = 0; n < rows.size(); ++n) {
        for (int column = 0; column < kColumns; ++column) {
            keys.emplace_back(Key(column, n), rows[n][column]);
        }
    }
    if (std::optional<std::string> failure = SaveKeys(kSection, keys, file)) {
        return OkVerdict::Stay(std::move(*failure));
    }
    return OkVerdict::Close();
}

} // namespace netconfig
