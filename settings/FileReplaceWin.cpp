/*
 * Writes the bytes to a new file beside the target, flushes it and moves it over the target, so a
 * failure before the move leaves the old content as it was. The steps report failure through the
 * thread's last-error value, which Replace clears first and finally turns into an error_code.
 * Rewriting in place is the fallback, taken only when the new file cannot be created and the
 * caller allows it.
 */
#include "settings/FileReplace.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace filereplace {

namespace {

namespace fs = std::filesystem;

// A handle closed when it goes.
class CFile {
public:
    explicit CFile(HANDLE handle) : m_handle(handle) {}
    ~CFile() { Close(); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_handle; }
    bool Close()
    {
        // The handle is reset below, so a second call, such as the destructor's, does nothing and
        // returns true.
        const bool ok = !IsOpen() || ::CloseHandle(m_handle) != 0;
        m_handle = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE m_handle;
};

bool WriteAll(HANDLE file, std::string_view bytes)
{
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length; cast directly, exactly 4 GiB would become 0. In chunks
        // of at most 1 GiB, 2.5 GiB takes at least three writes.
        const DWORD nChunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD nWritten = 0;
        if (::WriteFile(file, bytes.data(), nChunk, &nWritten, nullptr) == 0) {
            return false;
        }
        bytes.remove_prefix(nWritten);
    }
    return true;
}

// Rewrites target in place, then cuts it to the new length.
bool OverwriteFile(const fs::path& target, std::string_view bytes)
{
    // OPEN_ALWAYS keeps the old bytes until they are overwritten. SetEndOfFile cuts at the file
    // position, just after the last byte written: 60 new bytes over 100 old ones leave 60.
    CFile file(::CreateFileW(target.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.IsOpen() && WriteAll(file.Get(), bytes) && ::SetEndOfFile(file.Get()) != 0 &&
           ::FlushFileBuffers(file.Get()) != 0 && file.Close();
}

bool ReplaceFile(const fs::path& target, std::string_view bytes, InPlace inPlace)
{
    static std::atomic<unsigned> counter{0};
    const fs::path temporary = target.wstring() + L".tmp." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                               std::to_wstring(counter++);
    // CREATE_NEW fails if the name is taken, so a leftover file is never overwritten.
    CFile file(::CreateFileW(temporary.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) {
        return inPlace == InPlace::WhenNoTemporary && OverwriteFile(target, bytes);
    }
    // The order matters: the data is flushed before the move makes it the target, and the handle
    // is closed first because it shares no access, which would make the move fail.
    const bool ok = WriteAll(file.Get(), bytes) && ::FlushFileBuffers(file.Get()) != 0 && file.Close() &&
                    ::MoveFileExW(temporary.wstring().c_str(), target.wstring().c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) {
        // Saved before the cleanup, whose own calls may change the last error; Replace reads it
        // afterwards.
        const DWORD reason = ::GetLastError();
        file.Close();
        ::DeleteFileW(temporary.wstring().c_str());
        ::SetLastError(reason);
    }
    return ok;
}

} // namespace

bool Replace(const fs::path& target, std::string_view bytes, InPlace inPlace, std::error_code& error)
{
    ::SetLastError(0);
    if (ReplaceFile(target, bytes, inPlace)) {
        error.clear();
        return true;
    }
    const DWORD reason = ::GetLastError();
    // A failure that left no code still gives a non-zero error, so false never comes with an error
    // that reads as success.
    error = std::error_code(reason != 0 ? static_cast<int>(reason) : ERROR_WRITE_FAULT, std::system_category());
    return false;
}

} // namespace filereplace
