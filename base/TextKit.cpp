/*
 * Byte-level text helpers that work without the locale, plus the local clock stamp. The two UTF-8
 * cutters differ in approach: one walks forward counting characters, the other starts at the byte
 * limit and steps back.
 */
#include "base/TextKit.h"

#include <cstdio>

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length a lead byte announces; 1 for a byte that starts no sequence.
std::size_t AnnouncedLength(unsigned char lead)
{
    // The lead's high bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 0xE, so 3.
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

} // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view Trim(std::string_view text, std::string_view characters) noexcept
{
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        return {};
    }
    // A first kept character exists here, so the search from the end finds one too.
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::size_t Utf8PrefixOfCharacters(std::string_view text, std::size_t maxCharacters) noexcept
{
    std::size_t pos = 0;
    for (std::size_t count = 0; count < maxCharacters && pos < text.size(); ++count) {
        const std::size_t length = AnnouncedLength(static_cast<unsigned char>(text[pos]));
        std::size_t next = pos + 1;
        while (next < pos + length && next < text.size() && IsContinuationByte(text[next])) {
            ++next;
        }
        // A sequence cut short advances one byte: C3 41 counts as two characters.
        pos = (next == pos + length) ? next : pos + 1;
    }
    return pos;
}

std::size_t Utf8PrefixOfBytes(std::string_view text, std::size_t maxBytes) noexcept
{
    if (maxBytes >= text.size()) {
        return text.size();
    }
    std::size_t keep = maxBytes;
    // For 61 C3 A9 and a limit of 2, byte 2 is a continuation, so keep drops to 1 and the whole
    // character goes.
    for (int step = 0; step < 3 && keep > 0 && IsContinuationByte(text[keep]); ++step) {
        --keep;
    }
    return IsContinuationByte(text[keep]) ? maxBytes : keep;
}

std::string LocalClockStamp(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}
