#include "app/LogFile.h"

#include <string_view>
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

bool CLogFileBuffer::StartAfresh()
{
    m_file.close();
    // Windows renames over no existing file: the older one goes first.
    std::error_code error;
    std::filesystem::remove(m_older, error);
    std::filesystem::rename(m_path, m_older, error);
    if (!error) {
        m_nSize = 0;
    }
    m_file.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
    return !error;
}

void CLogFileBuffer::Write(std::string_view text)
{
    if (!m_file.is_open()) {
        m_file.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
    }
    // With nowhere to write, the text is dropped but the stream stays good, so that writing
    // resumes once the file can be opened again.
    if (m_file.is_open()) {
        m_nSize += static_cast<std::uintmax_t>(m_file.sputn(text.data(), static_cast<std::streamsize>(text.size())));
        m_bLineStart = text.back() == '\n';
    }
}

std::streamsize CLogFileBuffer::xsputn(const char* text, std::streamsize nSize)
{
    std::string_view rest(text, static_cast<std::size_t>(nSize));
    while (!rest.empty()) {
        std::size_t nPart = rest.size();
        if (m_nSize + nPart > m_nCap) {
            const std::size_t nRoom = m_nCap > m_nSize ? static_cast<std::size_t>(m_nCap - m_nSize) : 0;
            const std::size_t nFits = rest.substr(0, nRoom).rfind('\n');
            if (nFits != std::string_view::npos) {
                nPart = nFits + 1;  // the whole lines that fit
            } else if (m_bLineStart && m_nSize > 0) {
                if (StartAfresh()) {
                    continue;
                }
                // A reader holds the file without sharing it: it grows, and the next write tries again.
            } else {
                // A line begun in this file ends in it, and a line longer than the cap stays whole.
                const std::size_t nEnd = rest.find('\n');
                nPart = nEnd == std::string_view::npos ? rest.size() : nEnd + 1;
            }
        }
        Write(rest.substr(0, nPart));
        rest.remove_prefix(nPart);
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
