// The settings file through Windows' own profile functions, so that a file written by an earlier
// program reads exactly as it did: ANSI code page, or UTF-16 with a byte-order mark. Names and
// values are UTF-8 inside the program and UTF-16 at the functions.
#include "settings/Profile.h"

#include "base/WideText.h"
#include "settings/FileReplace.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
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

// Whether the text comes through the ANSI code page unchanged: no character replaced by the
// default one, nor by a look-alike.
bool FitsAnsiCodePage(const std::wstring& text)
{
    if (text.empty() || GetACP() == CP_UTF8) {
        return true;
    }
    BOOL bDefaultUsed = FALSE;
    const int nBytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, &bDefaultUsed);
    return nBytes > 0 && !bDefaultUsed;
}

// The profile functions keep a file in its encoding, and store in an ANSI file a character that
// the code page lacks as '?' (a Chinese folder name on a Western system). Such a file becomes
// UTF-16 with its byte-order mark first, every text in it kept; a missing one is made so.
bool MakeUtf16(const std::wstring& path)
{
    std::string bytes;
    std::error_code missing;
    if (std::ifstream in(std::filesystem::path(path), std::ios::binary); in) {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            SetLastError(ERROR_READ_FAULT);
            return false;
        }
    } else if (std::filesystem::exists(std::filesystem::path(path), missing) || missing) {
        // A file that is there but cannot be read (another program holds it) must not be
        // replaced by one without its settings.
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        return true;
    }
    UINT codePage = CP_ACP;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        codePage = CP_UTF8;
        bytes.erase(0, 3);
    }
    std::wstring text(bytes.size(), L'\0');
    if (!bytes.empty()) {
        text.resize(static_cast<std::size_t>(MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                                                 text.data(), static_cast<int>(text.size()))));
    }
    std::string utf16 = "\xFF\xFE";
    for (const wchar_t c : text) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    std::error_code error;
    if (!filereplace::Replace(std::filesystem::path(path), utf16, filereplace::InPlace::WhenNoTemporary, error)) {
        SetLastError(static_cast<DWORD>(error.value()));
        return false;
    }
    return true;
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
    const std::wstring wideSection = Utf8ToWide(section);
    const std::wstring wideKey = Utf8ToWide(key);
    const std::wstring wideValue = Utf8ToWide(value);
    const std::wstring path = ProfilePath(file);
    const bool bFits = FitsAnsiCodePage(wideSection) && FitsAnsiCodePage(wideKey) && FitsAnsiCodePage(wideValue);
    if ((!bFits && !MakeUtf16(path)) ||
        !WritePrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideValue.c_str(), path.c_str())) {
        const DWORD error = GetLastError();
        errno = WriteFailure(error, path);
        return false;
    }
    return true;
}

} // namespace profile
