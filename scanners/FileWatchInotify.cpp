#include "scanners/FileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

namespace {

// The folder is watched rather than the files: companions come and go with every transaction,
// and a file renamed over the database is a new file that a watch on the old one never sees.
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : m_fd(fd) {}
    ~ScopedFd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

struct CFileWatch::Impl {
    Impl(const std::string& strPath, std::function<void(bool)> onChange)
        : onChange(std::move(onChange)), inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        const std::filesystem::path path(strPath);
        const std::string name = path.filename().string();
        names = {name, name + "-wal", name + "-journal"};
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        if (name.empty() || inotify.get() < 0 || stop.get() < 0 ||
            ::inotify_add_watch(inotify.get(), folder.c_str(), kFolderEvents | IN_ONLYDIR) < 0) {
            return;
        }
        try {
            thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // Without a thread nothing is reported; the scanner polls.
        }
    }

    ~Impl()
    {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop.get(), &one, sizeof one);
            thread.join();
        }
    }

    void Run()
    {
        std::array<pollfd, 2> fds{pollfd{inotify.get(), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
        while (true) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                ReadEvents();
            }
        }
    }

    // Reads every queued event and reports those of the watched files, one call per read.
    void ReadEvents()
    {
        alignas(inotify_event) char buffer[8192];
        bool bWatched = false;
        bool bCommitEnded = false;
        ssize_t got = 0;
        while ((got = ::read(inotify.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    // The queue was full: changes were dropped, any of them may be ours.
                    bWatched = true;
                    bCommitEnded = false;
                    continue;
                }
                if (event->len == 0) {
                    continue;
                }
                const auto watched = std::find(names.begin(), names.end(), event->name);
                if (watched == names.end()) {
                    continue;
                }
                bWatched = true;
                // A later event (the next transaction) means more may be under way.
                bCommitEnded = watched == names.end() - 1 && (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
            }
        }
        if (bWatched) {
            onChange(bCommitEnded);
        }
    }

    std::function<void(bool)> onChange;
    std::array<std::string, 3> names;  // the journal last
    ScopedFd inotify;
    ScopedFd stop;
    std::thread thread;
};

CFileWatch::CFileWatch(const std::string& strPath, std::function<void(bool)> onChange)
    : m_pImpl(std::make_unique<Impl>(strPath, std::move(onChange)))
{
}

CFileWatch::~CFileWatch() = default;

bool CFileWatch::Active() const { return m_pImpl->thread.joinable(); }
