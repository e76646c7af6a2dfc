/*
 * Converts text between UTF-8 and UTF-16 for the ODBC calls, one code point at a time. Each
 * direction decodes a code point, puts U+FFFD in place of an invalid one, and encodes the result.
 * Lengths rule both ways, not terminators, so a zero unit is carried over like other characters.
 */
#include "scanners/OdbcText.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at text[pos] and moves pos past it.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    int length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < length; ++i) {
        if (pos + i >= text.size() || (byte(pos + i) & 0xC0) != 0x80) {
            // The byte that breaks the sequence is left for the next call: in E2 82 41 the first
            // two give one U+FFFD and 41 is still read as A.
            pos += i;
            return kReplacement;
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    pos += length;
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    // least rejects overlong forms: C0 AF decodes to 0x2F, under the 0x80 that two bytes must
    // reach.
    return value < least || value > 0x10FFFF || surrogate ? kReplacement : value;
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

OdbcWideString Utf8ToOdbcWide(std::string_view text)
{
    OdbcWideString out;
    // Enough for the whole result, as no character takes more UTF-16 units than UTF-8 bytes.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = DecodeUtf8(text, pos);
        if (c < 0x10000) {
            out += static_cast<SQLWCHAR>(c);
        } else {
            // 0x1F600 less 0x10000 is 0xF600, whose upper bits give D83D and lower ten bits DE00.
            out += static_cast<SQLWCHAR>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<SQLWCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::string OdbcWideToUtf8(const SQLWCHAR* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char32_t unit = text[i];
        // The bound on i + 1 keeps a high surrogate at the end from reading past the text; it is
        // replaced like other unpaired ones.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}
