#pragma once
// Which file a path names right now (device and inode), to tell when a database file was
// replaced under an open connection: renamed over, or deleted and created again.

#include <cstdint>
#include <optional>
#include <string>

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The file that strPath names; nothing when no file is there.
std::optional<FileIdentity> IdentityOf(const std::string& strPath);
