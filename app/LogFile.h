#pragma once
// A log file that cannot fill the disk: once the next write would take it past its cap, the file
// becomes the older file (replacing the one before) and a new file starts. Writes are never cut:
// a write of whole lines (CConsoleLog writes nothing else) keeps every line whole in one file.
// Used as the output of a CConsoleLog by the Windows service, which has no console.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>

class CLogFileBuffer : public std::streambuf {
public:
    // Appends to `path`; the older file is `path` with ".old" before its extension.
    CLogFileBuffer(std::filesystem::path path, std::uintmax_t nCapBytes);
    bool IsOpen() const { return m_file.is_open(); }
    const std::filesystem::path& OlderPath() const { return m_older; }

protected:
    std::streamsize xsputn(const char* text, std::streamsize nSize) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    void MakeRoom(std::uintmax_t nBytes);

    std::filesystem::path m_path;
    std::filesystem::path m_older;
    std::uintmax_t m_nCap;
    std::uintmax_t m_nSize = 0;
    std::filebuf m_file;
};

// The buffer with a stream to write through.
class CLogFile {
public:
    CLogFile(std::filesystem::path path, std::uintmax_t nCapBytes) : m_buffer(std::move(path), nCapBytes) {}
    bool IsOpen() const { return m_buffer.IsOpen(); }
    std::ostream& Stream() { return m_stream; }

private:
    CLogFileBuffer m_buffer;
    std::ostream m_stream{&m_buffer};
};
