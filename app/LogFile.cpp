#include "app/LogFile.h"

#include <string_view>
#include <system_error>

namespace {

// Notepad and its kin expect a Windows text file's lines to end in CR LF.
#if defined(_WIN32)
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

std::filesystem::path OlderPathOf(const std::filesystem::path& path)
{
    std::filesystem::path older = path;
    older.replace_filename(path.stem().native() + std::filesystem::path(".old").native() +
                           path.extension().native());
    return older;
}

} // namespace

CLogFileBuffer::CLogFileBuffer(std::filesystem::path path, std::uintmax_t nCapBytes)
    : m_path(std::move(path)), m_older(OlderPathOf(m_path)), m_nCap(nCapBytes)
{
    std::error_code error;
    const std::uintmax_t nSize = std::filesystem::file_size(m_path, error);
    m_nSize = error ? 0 : nSize;
    m_file.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
}

void CLogFileBuffer::StartAfresh()
{
    m_file.close();
    // The rename replaces the older file (on Windows too): removing it first would lose it
    // whenever the rename then fails, as it does while a reader holds the file.
    std::error_code error;
    std::filesystem::rename(m_path, m_older, error);
    if (!error) {
        m_nSize = 0;
    }
    m_file.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
}

void CLogFileBuffer::Write(std::string_view piece)
{
    if (!m_file.is_open()) {
        m_file.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
    }
    // With nowhere to write, the text is dropped but the stream stays good, so that writing
    // resumes once the file can be opened again.
    if (!m_file.is_open()) {
        return;
    }
    m_bLineStart = piece.back() == '\n';
    if (m_bLineStart) {
        piece.remove_suffix(1);
    }
    m_nSize += static_cast<std::uintmax_t>(m_file.sputn(piece.data(), static_cast<std::streamsize>(piece.size())));
    if (m_bLineStart) {
        m_nSize += static_cast<std::uintmax_t>(m_file.sputn(kLineEnd.data(), static_cast<std::streamsize>(kLineEnd.size())));
    }
}

std::streamsize CLogFileBuffer::xsputn(const char* text, std::streamsize nSize)
{
    std::string_view rest(text, static_cast<std::size_t>(nSize));
    while (!rest.empty()) {
        // A line, or the part of one that this write holds.
        const std::size_t nEnd = rest.find('\n');
        const std::string_view piece = rest.substr(0, nEnd == std::string_view::npos ? rest.size() : nEnd + 1);
        const std::uintmax_t nBytes = piece.size() - 1 + (piece.back() == '\n' ? kLineEnd.size() : 1);
        // A file starts afresh only where a line starts. When it cannot be renamed (a reader holds it
        // without sharing), it grows, and the next line tries again.
        if (m_bLineStart && m_nSize > 0 && m_nSize + nBytes > m_nCap) {
            StartAfresh();
        }
        Write(piece);
        rest.remove_prefix(piece.size());
    }
    return nSize;
}

CLogFileBuffer::int_type CLogFileBuffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : traits_type::eof();
}

int CLogFileBuffer::sync()
{
    return m_file.is_open() ? m_file.pubsync() : -1;
}
