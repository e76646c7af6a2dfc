#include "settings/rules/MainWindowRules.h"

namespace mainwindow {

namespace {

constexpr const char* kSection = "display";

} // namespace

std::string Title(const std::filesystem::path& file)
{
    return profile::GetString(kSection, "title", "Varnel Dovevar", profile::kTextBufferSize, file);
}

bool ShowsAboutButton(const std::filesystem::path& file) { return profile::GetInt(kSection, "about", 0, file) != 0; }

} // namespace mainwindow
