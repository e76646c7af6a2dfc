#include "settings/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

namespace filereplace {

namespace {

namespace fs = std::filesystem;

// The settings file may hold the database's and the broker's passwords: a new file is readable by
// its owner only, whatever the umask allows.
constexpr mode_t kNewFileMode = 0600;

// Runs the cleanup after a failed step with errno kept: it tells the caller why the step failed.
template <class Cleanup>
void KeepingErrno(Cleanup cleanup)
{
    const int reason = errno;
    cleanup();
    errno = reason;
}

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Rewrites target in place: the new bytes over the old from the start, then cut to their length
// (overwriting the old blocks needs no more room on a full disk than the old file took).
bool OverwriteFile(const fs::path& target, std::string_view bytes)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kNewFileMode);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAll(fd, bytes) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
                    ::fsync(fd) == 0;
    if (!ok) {
        KeepingErrno([fd] { ::close(fd); });
        return false;
    }
    return ::close(fd) == 0;
}

// The new file takes the old one's owner and group, so that the account that reads it (a service
// whose settings root saved) still may: both where the writer may give the file away (root), else
// at least the group where the writer belongs to it. What cannot be kept is no reason to fail.
void KeepOwnerAndGroup(int fd, const struct stat& old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        [[maybe_unused]] const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
}

bool ReplaceFile(const fs::path& target, std::string_view bytes, InPlace inPlace)
{
    static std::atomic<unsigned> counter{0};
    const fs::path temporary = target.string() + ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(counter++) + "." + std::to_string(std::random_device{}());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd < 0) {
        return inPlace == InPlace::WhenNoTemporary && OverwriteFile(target, bytes);
    }
    struct stat old {};
    const bool bExisting = ::stat(target.c_str(), &old) == 0;
    if (bExisting) {
        KeepOwnerAndGroup(fd, old);
    }
    // The mode after the owner: a change of owner may clear set-id bits.
    bool ok = (!bExisting || ::fchmod(fd, old.st_mode & 07777) == 0) && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    if (ok) {
        ok = ::close(fd) == 0;
    } else {
        KeepingErrno([fd] { ::close(fd); });
    }
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        KeepingErrno([&temporary] { ::unlink(temporary.c_str()); });
        return false;
    }
    // Make the rename itself durable; the new content is complete either way.
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

bool Replace(const fs::path& target, std::string_view bytes, InPlace inPlace, std::error_code& error)
{
    errno = 0;
    if (ReplaceFile(target, bytes, inPlace)) {
        error.clear();
        return true;
    }
    error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    return false;
}

} // namespace filereplace
