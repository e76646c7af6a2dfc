#pragma once
// Writing JSON text: strings escaped so that any bytes (log lines, names read from a database or
// a settings file) give valid JSON. Bytes that are not well-formed UTF-8 become U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

// Appends text as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);
