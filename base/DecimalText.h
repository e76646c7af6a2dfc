#pragma once
// The C runtime's decimal reading (atoi/_wtoi): leading blanks, an optional sign, digits up to
// the first other character; no digits give 0; values beyond 32 bits give the nearest limit.

#include <string_view>

int DecimalToInt(std::string_view text) noexcept;
