/*
 * Converts in two passes: the first WideCharToMultiByte call only measures, the second fills a
 * string of exactly that size.
 */
#include "scanners/LineCodePage.h"

#include "base/WideText.h"

#include <windows.h>

#include <algorithm>

std::string ToLineCodePage(std::string_view utf8)
{
    const std::wstring wide = Utf8ToWide(utf8);
    // WideCharToMultiByte rejects a zero length, so empty text returns before it.
    if (wide.empty()) {
        return {};
    }
    const int nWide = static_cast<int>(wide.size());
    const int nBytes = WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), nWide, nullptr, 0, nullptr, nullptr);
    std::string line(static_cast<std::size_t>(std::max(nBytes, 0)), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), nWide, line.data(), nBytes, nullptr, nullptr);
    return line;
}
