#pragma once
// A log file that cannot fill the disk: once the next line would take it past its cap, the file
// becomes the older file (replacing the one before) and a new file starts. Lines are never cut
// across the two: the files change only at a line's end, and a line longer than the cap stays
// whole in a file of its own (as does the rest of a line written in pieces, past the cap). Used
// as the output of a CConsoleLog by the Windows service, which has no console. Lines end in CR LF
// on Windows.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string_view>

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
    // Makes the file the older one and opens a new one.
    void StartAfresh();
    // Writes a line, or a part of one; a line's end becomes the platform's.
    void Write(std::string_view piece);

    std::filesystem::path m_path;
    std::filesystem::path m_older;
    std::uintmax_t m_nCap;
    std::uintmax_t m_nSize = 0;
    bool m_bLineStart = true;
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
