// The two UTF-8 cuts over arbitrary bytes and limits (the limit from the last byte): each keeps a prefix within its limit, the
// prefix grows with the limit, and on well-formed text neither ends inside a character; the
// character cut keeps exactly the characters asked for, the byte cut gives up at most three bytes.

#include "base/TextKit.h"
#include "tests/fuzz/WellFormedUtf8.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Fail(const char* what)
{
    std::fprintf(stderr, "UTF-8 cut property violated: %s\n", what);
    std::abort();
}

bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool EndsOnBoundary(std::string_view text, std::size_t cut) { return cut == text.size() || !IsContinuation(text[cut]); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::size_t limit = provider.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::string text = provider.ConsumeRemainingBytesAsString();
    std::size_t characters = 0;
    const bool wellFormed = IsWellFormedUtf8(text, &characters);

    const std::size_t byChars = Utf8PrefixOfCharacters(text, limit);
    if (byChars > text.size() || Utf8PrefixOfCharacters(text, limit + 1) < byChars) {
        Fail("character cut beyond the text or shrinking with the limit");
    }
    if (byChars > 4 * limit || (limit >= text.size() && byChars != text.size())) {
        Fail("character cut keeps more than the limit allows or less than all of a short text");
    }
    if (wellFormed) {
        std::size_t kept = 0;
        if (!EndsOnBoundary(text, byChars) || !IsWellFormedUtf8(std::string_view(text).substr(0, byChars), &kept) ||
            kept != std::min(limit, characters)) {
            Fail("character cut splits a character or keeps the wrong count");
        }
    }

    const std::size_t byBytes = Utf8PrefixOfBytes(text, limit);
    if (byBytes > std::min(limit, text.size()) || Utf8PrefixOfBytes(text, limit + 1) < byBytes) {
        Fail("byte cut beyond the limit or shrinking with it");
    }
    if (wellFormed && (!EndsOnBoundary(text, byBytes) || byBytes + 3 < std::min(limit, text.size()))) {
        Fail("byte cut splits a character or gives up more than one character");
    }
    return 0;
}
