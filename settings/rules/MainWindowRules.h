#pragma once
// What the main window takes from the settings file and shows, whatever draws it.

#include "settings/Profile.h"

#include <filesystem>
#include <string>

namespace mainwindow {

inline constexpr const char* kTrayTip = "Relayvane";
inline constexpr const char* kLogTab = "Log";

// The window's title: display/title, "Varnel Dovevar" when missing.
std::string Title(const std::filesystem::path& file = profile::kSettingsPath);

// Whether the About button shows: a non-zero display/about.
bool ShowsAboutButton(const std::filesystem::path& file = profile::kSettingsPath);

} // namespace mainwindow
