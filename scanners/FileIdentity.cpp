/*
 * Asks stat which device and inode a path names, following symbolic links; any failure gives
 * nothing.
 */
#include "scanners/FileIdentity.h"

#include <sys/stat.h>

std::optional<FileIdentity> IdentityOf(const std::string& strPath)
{
    struct stat status {};
    if (::stat(strPath.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}
