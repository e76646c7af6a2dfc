#pragma once
// A configuration dialog's keys written to the settings file, in their order.

#include "settings/Profile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Writes the keys into section in their order. The first write that fails ends the save (the keys
// before it stay written) and gives the message for the user: the file and the system's reason.
// Nothing when every key was written.
std::optional<std::string> SaveKeys(std::string_view section, const KeyValues& keys,
                                    const std::filesystem::path& file = profile::kSettingsPath);
