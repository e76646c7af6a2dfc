#pragma once
// What the "Database Configuration" dialog decides, whatever draws it: the three fields loaded
// from the settings file's database section, the checks on OK and the keys written.

#include "settings/Profile.h"
#include "settings/rules/OkVerdict.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dbconfig {

inline constexpr const char* kCaption = "Database Configuration";
// The drop-down list's items; the index selected is what dbtype stands for.
inline constexpr std::array<const char*, 2> kDbTypes = {"SQLSERVER", "SQLITE"};

// The fields as the controls show them (text UTF-8).
struct Fields {
    int nDbType = 0;              // index into kDbTypes
    std::string strDbName;        // connection text
    std::string strScanInterval;  // the interval field's text

    bool operator==(const Fields&) const = default;
};

// The fields of an opening: a non-zero dbtype selects SQLITE; the interval in decimal.
Fields Load(const std::filesystem::path& file = profile::kSettingsPath);

// The interval field's text as an integer: blanks around an optional sign and decimal digits,
// within 32 bits. Nothing for any other text, an empty one included.
std::optional<int> IntervalOf(std::string_view text);

// OK: the checks in their order (only the first that fails speaks): the interval an integer, above
// 0; the connection text not empty, on one line, no longer than the relay reads it (259
// characters). Then dbtype, dbname and scan_interval written in
// this order. The dialog closes only when all three were written.
OkVerdict Ok(const Fields& fields, const std::filesystem::path& file = profile::kSettingsPath);

} // namespace dbconfig
