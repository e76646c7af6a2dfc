#pragma once
// Text across the ODBC boundary: UTF-8 inside, UTF-16 (SQLWCHAR) at the driver manager, so the
// driver's own narrow character set never matters.

#include "scanners/OdbcApi.h"

#include <string>
#include <string_view>

using OdbcWideString = std::basic_string<SQLWCHAR>;

// Malformed input becomes U+FFFD, character by character.
OdbcWideString Utf8ToOdbcWide(std::string_view text);
std::string OdbcWideToUtf8(const SQLWCHAR* text, std::size_t length);
