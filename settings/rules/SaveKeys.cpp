#include "settings/rules/SaveKeys.h"

#include <cerrno>
#include <system_error>

std::optional<std::string> SaveKeys(std::string_view section, const KeyValues& keys,
                                    const std::filesystem::path& file)
{
    for (const auto& [key, value] : keys) {
        if (!profile::WriteString(section, key, value, file)) {
            const std::string reason = std::generic_category().message(errno);
            return "The settings could not be saved to " + file.string() + ": " + reason;
        }
    }
    return std::nullopt;
}
