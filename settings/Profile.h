#pragma once
// The settings file in the profile (INI) form, with the contract of the platform's three
// profile operations. Every call goes to the file; nothing is cached.

#include <filesystem>
#include <string>
#include <string_view>

namespace profile {

// The settings file, resolved against the current directory at every access.
inline constexpr const char* kSettingsPath = "./Relayvane.ini";

// Text values are read into a buffer of this many characters (at most one less are returned).
inline constexpr std::size_t kTextBufferSize = 260;

// The value read as a decimal integer; the default when the file, section or key is missing.
int GetInt(std::string_view section, std::string_view key, int defaultValue,
           const std::filesystem::path& file = kSettingsPath);

// The value's text, or the default when missing; cut to bufferSize - 1 characters (UTF-8
// characters, never split).
std::string GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                      std::size_t bufferSize = kTextBufferSize,
                      const std::filesystem::path& file = kSettingsPath);

// Replaces the key's value or adds the key, creating section and file when missing; every other
// line stays byte for byte. Atomic: written beside the file and renamed over it.
bool WriteString(std::string_view section, std::string_view key, std::string_view value,
                 const std::filesystem::path& file = kSettingsPath);

} // namespace profile
