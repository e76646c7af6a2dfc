#pragma once
// The fuzz targets' own judge of UTF-8, written apart from the code under test.

#include <cstddef>
#include <string_view>

// Structure only: each lead byte followed by the continuation bytes it announces. Counts the
// characters into *characters when asked.
inline bool IsWellFormedUtf8(std::string_view text, std::size_t* characters = nullptr)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    if (characters != nullptr) {
        *characters = count;
    }
    return true;
}
