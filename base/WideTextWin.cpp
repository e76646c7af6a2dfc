/*
 * Converts text with two system calls each way, one to measure and one to fill, and finds the
 * program's path by growing a buffer until it fits.
 */
#include "base/WideText.h"

#include <windows.h>

std::wstring Utf8ToWide(std::string_view text)
{
    // The system call fails on a length of zero, so empty text returns early.
    if (text.empty()) {
        return {};
    }
    const int nSize = static_cast<int>(text.size());
    const int nWide = MultiByteToWideChar(CP_UTF8, 0, text.data(), nSize, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(nWide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), nSize, wide.data(), nWide);
    return wide;
}

std::string WideToUtf8(std::wstring_view text)
{
    if (text.empty()) {
        return {};
    }
    const int nSize = static_cast<int>(text.size());
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), nSize, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(nBytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), nSize, narrow.data(), nBytes, nullptr, nullptr);
    return narrow;
}

std::wstring ProgramFilePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD nChars = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A cut path reports the full buffer size, so only a smaller count is complete: 260 of 260
        // retries with 520.
        if (nChars < path.size()) {
            path.resize(nChars);
            return path;
        }
        path.resize(path.size() * 2);  // cut: try a larger buffer
    }
}
