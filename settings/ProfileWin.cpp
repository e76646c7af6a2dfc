// The settings file through Windows' own profile functions, so that a file written by an earlier
// program reads exactly as it did: ANSI code page, or UTF-16 with a byte-order mark. Names and
// values are UTF-8 inside the program and UTF-16 at the functions.
#include "settings/Profile.h"

#include "base/WideText.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace profile {

namespace {

// The largest buffer the profile functions take.
constexpr std::size_t kMaxDWORDBuffer = 0x7FFFFFFF;

// The path as the profile functions take it: with backslashes, since a name without one would be
// looked for in the Windows folder rather than the current directory.
std::wstring ProfilePath(const std::filesystem::path& file)
{
    return std::filesystem::path(file).make_preferred().wstring();
}

// The reason a failed write gives, in the C library's terms (as on Linux): a folder in the file's
// place is refused as access denied, a missing folder as a path not found.
int WriteFailure(DWORD error, const std::wstring& path)
{
    switch (error) {
    case ERROR_ACCESS_DENIED: {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : EACCES;
    }
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    default:
        return EIO;
    }
}

} // namespace

int GetInt(std::string_view section, std::string_view key, int defaultValue, const std::filesystem::path& file)
{
    return static_cast<int>(GetPrivateProfileIntW(Utf8ToWide(section).c_str(), Utf8ToWide(key).c_str(), defaultValue,
                                                  ProfilePath(file).c_str()));
}

std::string GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                      std::size_t bufferSize, const std::filesystem::path& file)
{
    if (bufferSize == 0) {
        return {};
    }
    // A buffer that the text filled may have cut it: read again into a larger one, up to bufferSize
    // (some values, the address lists, are read whole).
    const std::wstring wideSection = Utf8ToWide(section);
    const std::wstring wideKey = Utf8ToWide(key);
    const std::wstring wideDefault = Utf8ToWide(defaultValue);
    const std::wstring path = ProfilePath(file);
    std::size_t nSize = std::min<std::size_t>(bufferSize, kTextBufferSize);
    for (;;) {
        std::vector<wchar_t> buffer(nSize);
        const DWORD nCopied = GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideDefault.c_str(),
                                                       buffer.data(), static_cast<DWORD>(nSize), path.c_str());
        if (nCopied + 1 < nSize || nSize == bufferSize || nSize >= kMaxDWORDBuffer) {
            return WideToUtf8(std::wstring_view(buffer.data(), nCopied));
        }
        nSize = std::min({bufferSize, nSize * 4, kMaxDWORDBuffer});
    }
}

bool WriteString(std::string_view section, std::string_view key, std::string_view value,
                 const std::filesystem::path& file)
{
    if (section.empty() || key.empty()) {
        errno = EINVAL;
        return false;
    }
    if (!WritePrivateProfileStringW(Utf8ToWide(section).c_str(), Utf8ToWide(key).c_str(), Utf8ToWide(value).c_str(),
                                    ProfilePath(file).c_str())) {
        errno = WriteFailure(GetLastError(), ProfilePath(file));
        return false;
    }
    return true;
}

} // namespace profile
