#pragma once
// Text at the Windows boundary: UTF-8 inside the program, UTF-16 for the system's wide functions.
// Windows only.

#include <string>
#include <string_view>

// Malformed UTF-8 becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// The full path of the running program's file.
std::wstring ProgramFilePath();
