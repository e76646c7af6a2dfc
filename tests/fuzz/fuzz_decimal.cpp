// The decimal reading over arbitrary bytes, against the C library's own: strtol in base 10 on
// the text up to its first NUL, clamped to 32 bits.

#include "base/DecimalText.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    errno = 0;
    const long wide = std::strtol(text.c_str(), nullptr, 10);
    const long expected = wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : wide;
    const int got = DecimalToInt(text);
    if (got != expected) {
        std::fprintf(stderr, "decimal reading differs from strtol: got %d, expected %ld\n", got, expected);
        std::abort();
    }
    return 0;
}
