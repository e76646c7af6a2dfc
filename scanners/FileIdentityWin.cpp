// On Windows a file is known by its volume's serial number and its index on that volume (the C
// runtime's st_ino is always 0 there).
#include "scanners/FileIdentity.h"

#include "base/WideText.h"

#include <windows.h>

std::optional<FileIdentity> IdentityOf(const std::string& strPath)
{
    // Opened for no access at all, so that it works while SQLite holds the file, and never locks out
    // the program that writes it.
    HANDLE file = CreateFileW(Utf8ToWide(strPath).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool bKnown = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!bKnown) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
