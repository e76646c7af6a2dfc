#include "app/LogFile.h"

#include <system_error>

namespace {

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

void CLogFileBuffer::MakeRoom(std::uintmax_t nBytes)
{
    if (m_nSize == 0 || m_nSize + nBytes <= m_nCap) {
        return;
    }
    m_file.close();
    // Windows renames over no existing file: the older one goes first. When the file cannot be
    // renamed (a reader holds it without sharing), writing goes on in it and the next write tries
    // again.
    std::error_code error;
    std::filesystem::remove(m_older, error);
    std::filesystem::rename(m_path, m_older, error);
    if (!error) {
        m_nSize = 0;
    }
    m_file.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
}

std::streamsize CLogFileBuffer::xsputn(const char* text, std::streamsize nSize)
{
    MakeRoom(static_cast<std::uintmax_t>(nSize));
    if (!m_file.is_open()) {
        m_file.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
    }
    // With nowhere to write, the lines are dropped but the stream stays good, so that writing
    // resumes once the file can be opened again.
    if (!m_file.is_open()) {
        return nSize;
    }
    const std::streamsize nWritten = m_file.sputn(text, nSize);
    m_nSize += static_cast<std::uintmax_t>(nWritten);
    return nWritten;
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
