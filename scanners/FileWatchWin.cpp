// The database's folder watched with ReadDirectoryChangesW, with the same wake rules as on Linux.
#include "scanners/FileWatch.h"

#include "base/WideText.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

namespace {

// The folder is watched rather than the files: companions come and go with every transaction,
// and a file renamed over the database is a new file that a watch on the old one never sees.
constexpr DWORD kFolderChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~ScopedHandle()
    {
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
        }
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Names on Windows' file systems match without regard to letter case.
bool SameName(std::wstring_view a, std::wstring_view b)
{
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::filesystem::path FolderOf(const std::filesystem::path& path)
{
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
}

} // namespace

struct CFileWatch::Impl {
    Impl(const std::string& strPath, std::function<void(bool)> onChange)
        : onChange(std::move(onChange)), path(Utf8ToWide(strPath)),
          directory(CreateFileW(FolderOf(path).c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)),
          stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)), ready(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        const std::wstring name = path.filename().wstring();
        names = {name, name + L"-wal", name + L"-journal"};
        if (name.empty() || directory.get() == nullptr || stop.get() == nullptr || ready.get() == nullptr) {
            return;
        }
        // The first request is made here, so that a change right after the constructor returns is seen.
        if (!Request()) {
            return;
        }
        try {
            thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            Cancel();
        }
    }

    ~Impl()
    {
        if (thread.joinable()) {
            SetEvent(stop.get());
            thread.join();
        }
    }

    bool Request()
    {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = ready.get();
        ResetEvent(ready.get());
        return ReadDirectoryChangesW(directory.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FALSE,
                                     kFolderChanges, nullptr, &overlapped, nullptr) != 0;
    }

    // Ends the request in flight and waits until the system lets go of the buffer.
    void Cancel()
    {
        CancelIoEx(directory.get(), &overlapped);
        DWORD nIgnored = 0;
        GetOverlappedResult(directory.get(), &overlapped, &nIgnored, TRUE);
    }

    void Run()
    {
        const std::array<HANDLE, 2> events{ready.get(), stop.get()};
        while (true) {
            const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0) {
                Cancel();
                return;
            }
            DWORD nBytes = 0;
            if (!GetOverlappedResult(directory.get(), &overlapped, &nBytes, FALSE)) {
                return;
            }
            // No bytes: more changes came than the buffer holds; any of them may be ours.
            const std::optional<bool> change = nBytes == 0 ? std::optional<bool>(false) : Watched(nBytes);
            if (!Request()) {
                return;
            }
            if (change) {
                onChange(*change);
            }
        }
    }

    // Whether the reported changes touch a watched file, and whether the last of them ends a
    // commit (the rollback journal deleted or renamed away); nothing when none is watched.
    std::optional<bool> Watched(DWORD nBytes) const
    {
        std::optional<bool> commitEnded;
        for (DWORD at = 0; at < nBytes;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer.data() + at);
            const std::wstring_view changed(info->FileName, info->FileNameLength / sizeof(wchar_t));
            const auto watched =
                std::find_if(names.begin(), names.end(), [&](const std::wstring& name) { return SameName(name, changed); });
            if (watched != names.end()) {
                // A later change (the next transaction) means more may be under way.
                commitEnded = watched == names.end() - 1 &&
                              (info->Action == FILE_ACTION_REMOVED || info->Action == FILE_ACTION_RENAMED_OLD_NAME);
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            at += info->NextEntryOffset;
        }
        return commitEnded;
    }

    std::function<void(bool)> onChange;
    std::filesystem::path path;
    std::array<std::wstring, 3> names;  // the journal last
    ScopedHandle directory;
    ScopedHandle stop;
    ScopedHandle ready;
    OVERLAPPED overlapped{};
    alignas(DWORD) std::array<char, 16384> buffer{};
    std::thread thread;
};

CFileWatch::CFileWatch(const std::string& strPath, std::function<void(bool)> onChange)
    : m_pImpl(std::make_unique<Impl>(strPath, std::move(onChange)))
{
}

CFileWatch::~CFileWatch() = default;

bool CFileWatch::Active() const { return m_pImpl->thread.joinable(); }
