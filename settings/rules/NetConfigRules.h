#pragma once
// What the "Network Configuration" dialog decides, whatever draws it: the route entries of the
// settings file's network section as rows of three texts, the check on OK and the keys written.

#include "settings/Profile.h"
#include "settings/rules/OkVerdict.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace netconfig {

inline constexpr const char* kCaption = "Network Configuration";
inline constexpr int kColumns = 3;
inline constexpr std::array<const char*, kColumns> kHeaders = {"CONTROLID", "DOORID", "LISTEN_PORT"};

// One route entry as the grid holds it: ControlID, DoorID, ListenPort, texts exactly as stored
// or typed (UTF-8).
using Row = std::array<std::string, kColumns>;

// The rows of an opening: count entries, a missing key read as "-1".
std::vector<Row> Load(const std::filesystem::path& file = profile::kSettingsPath);

// What Add appends.
Row NewRow();

// Each column's width: the grid's client width at opening, shared out evenly.
constexpr int ColumnWidth(int clientWidth) { return clientWidth / kColumns; }

// OK: every cell must read (as a decimal number) 1 or more; then count and every row's three keys
// are written, in order, with the texts as they stand. Keys of higher entries stay. The dialog
// closes only when all were written.
OkVerdict Ok(const std::vector<Row>& rows, const std::filesystem::path& file = profile::kSettingsPath);

} // namespace netconfig
