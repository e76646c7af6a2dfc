#pragma once
// The settings file in the profile (INI) form, with the contract of the platform's three
// profile operations. Every call goes to the file; nothing is cached.
//
// File form as read: "[section]" lines open a section; "key=value" lines inside it are its keys.
// Section and key names match without regard to ASCII letter case; blanks (space, tab) around
// names and values are ignored. Lines whose first non-blank is ';' or '#' are comments; other
// lines without "=" are skipped. When a section or a key is repeated, every section of that name
// is searched in file order and the first matching key line wins. UTF-8, with or without a
// byte-order mark; lines end with LF or CRLF.

#include <filesystem>
#include <string>
#include <string_view>

namespace profile {

// The settings file, resolved against the current directory at every access.
inline constexpr const char* kSettingsPath = "./Relayvane.ini";

// Text values are read into a buffer of this many characters (at most one less are returned).
inline constexpr std::size_t kTextBufferSize = 260;

// The value read as a decimal integer (DecimalToInt: leading blanks, a sign, the digits up to the
// first other character; no digits give 0). The default when the file, section or key is
// missing, and also when the value is empty.
int GetInt(std::string_view section, std::string_view key, int defaultValue,
           const std::filesystem::path& file = kSettingsPath);

// The value's text, or the default when missing; cut to bufferSize - 1 characters (UTF-8
// characters, never split). An empty value reads as empty text, not as the default.
std::string GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                      std::size_t bufferSize = kTextBufferSize,
                      const std::filesystem::path& file = kSettingsPath);

// Replaces the key's value or adds the key, creating section and file when missing; every other
// line stays byte for byte. Atomic: written beside the file and renamed over it, so a failed
// write leaves the old file as it was. Where no file can be made beside it (a directory the user
// may not write), the file is rewritten in place, which a failure part way can leave damaged.
// False when the write failed, when an existing file could not be read, or when a name or the
// value cannot be stored in the form above (a line break or NUL anywhere, "]" in the section, "="
// in the key, an empty name); errno then tells why (EINVAL for what cannot be stored).
bool WriteString(std::string_view section, std::string_view key, std::string_view value,
                 const std::filesystem::path& file = kSettingsPath);

} // namespace profile
