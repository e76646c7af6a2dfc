#include "settings/rules/DBConfigRules.h"

#include "base/TextKit.h"
#include "settings/rules/SaveKeys.h"

#include <charconv>

namespace dbconfig {

namespace {

constexpr const char* kSection = "database";

} // namespace

Fields Load(const std::filesystem::path& file)
{
    Fields fields;
    fields.nDbType = profile::GetInt(kSection, "dbtype", 0, file) != 0 ? 1 : 0;
    fields.strScanInterval = std::to_string(profile::GetInt(kSection, "scan_interval", 5, file));
    fields.strDbName = profile::GetString(kSection, "dbname", "", profile::kTextBufferSize, file);
    return fields;
}

std::optional<int> IntervalOf(std::string_view text)
{
    text = Trim(text, " \t");
    // from_chars takes a minus sign but not a plus.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

OkVerdict Ok(const Fields& fields, const std::filesystem::path& file)
{
    const std::optional<int> interval = IntervalOf(fields.strScanInterval);
    if (!interval) {
        return OkVerdict::Stay("Enter the scan interval as a whole number of seconds.", true);
    }
    if (*interval <= 0) {
        return OkVerdict::Stay("Scan interval should be larger than 0");
    }
    if (fields.strDbName.empty()) {
        return OkVerdict::Stay("DataBase configuration could not be empty");
    }
    // The settings file holds one line a value; a pasted line break would split it (or, where the
    // file refuses it, fail the save half-way, after dbtype).
    if (fields.strDbName.find_first_of("\r\n") != std::string::npos) {
        return OkVerdict::Stay("DataBase configuration could not hold a line break");
    }
    // The relay reads the text cut to the settings' text buffer: a longer one would be saved and
    // then used without its end.
    constexpr std::size_t kLongest = profile::kTextBufferSize - 1;
    if (Utf8PrefixOfCharacters(fields.strDbName, kLongest) < fields.strDbName.size()) {
        return OkVerdict::Stay("DataBase configuration could not be longer than " + std::to_string(kLongest) +
                               " characters");
    }
    const KeyValues keys = {
        {"dbtype", fields.nDbType == 0 ? "0" : "1"},
        {"dbname", fields.strDbName},
        {"scan_interval", std::to_string(*interval)},
    };
    if (std::optional<std::string> failure = SaveKeys(kSection, keys, file)) {
        return OkVerdict::Stay(std::move(*failure));
    }
    return OkVerdict::Close();
}

} // namespace dbconfig
