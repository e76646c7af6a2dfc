/*
 * Turns arbitrary bytes into one quoted JSON string: ASCII is copied or escaped a byte at a time,
 * while a byte of 0x80 or more goes to the UTF-8 check, which decides how many bytes are copied
 * whole.
 */
#include "health/JsonText.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence that starts text[at], or 0 when none does
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t SequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t nLength = 0;
    // The range allowed for the second byte, which the leads E0, ED, F0 and F4 narrow. ED caps it
    // at 9F, so ED A0 80, a surrogate, is turned down while ED 9F BF passes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        nLength = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        nLength = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        nLength = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test must come first: it keeps byte(1), and the loop below, from reading past the
    // end when text stops inside a sequence.
    if (text.size() - at < nLength || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < nLength; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return nLength;
}

} // namespace

void AppendJsonString(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            if (const std::size_t nLength = SequenceLength(text, at); nLength != 0) {
                out.append(text.substr(at, nLength));
                at += nLength;
            } else {
                // Skips just one byte, so that a good character right after a bad lead survives:
                // C3 41 gives U+FFFD and then A.
                out += kReplacement;
                ++at;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else if (c == '<') {
                // Keeps "</script>" and the like inert should the text ever land inside HTML.
                out += "\\u003c";
            } else {
                out += static_cast<char>(c);
            }
        }
        ++at;
    }
    out += '"';
}
