#pragma once
// The text helpers every layer shares (the decimal reading is in DecimalText.h). Text is UTF-8
// bytes; nothing here allocates but the clock stamp.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

// Equal when they differ only in the case of ASCII letters; other bytes compare as they are.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;

// text without any of `characters` at either end.
std::string_view Trim(std::string_view text, std::string_view characters) noexcept;

// Cutting UTF-8 text without splitting a character. Both return how many leading bytes to keep.
// Limited by characters (buffers of the settings file and the event line are counted in
// characters): a byte that does not start a well-formed sequence counts as one character, so
// invalid input is cut too, never overrun.
std::size_t Utf8PrefixOfCharacters(std::string_view text, std::size_t maxCharacters) noexcept;
// Limited by bytes (the punch line's buffer): backs off over at most three continuation bytes at
// the cut; a longer run is no character and is cut where it stands.
std::size_t Utf8PrefixOfBytes(std::string_view text, std::size_t maxBytes) noexcept;

// "[HH:MM:SS] " of the local time of day at `when`: what every log line starts with.
std::string LocalClockStamp(std::time_t when);
