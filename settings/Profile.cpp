#include "settings/Profile.h"

#include "base/DecimalText.h"
#include "base/TextKit.h"
#include "settings/FileReplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace profile {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Blanks around names and values are no part of them; other white space is.
std::string_view Trim(std::string_view text) { return ::Trim(text, " \t"); }

// One line of the file as parsed; offsets index the whole file text.
struct Line {
    enum class Kind { Other, Section, Key };
    Kind kind = Kind::Other;
    std::size_t begin = 0;       // first byte of the line (after the byte-order mark on line 0)
    std::size_t end = 0;         // one past the last byte before the line ending
    std::size_t eolLength = 0;   // 0 (last line without ending), 1 (LF) or 2 (CRLF)
    std::string_view name;       // section name or key name, trimmed
    std::string_view value;      // key value, trimmed
};

class IniText {
public:
    explicit IniText(std::string text) : m_text(std::move(text)) { Parse(); }

    const std::string& Text() const { return m_text; }
    const std::vector<Line>& Lines() const { return m_lines; }

    // The line ending the file uses (that of its first ended line); LF for a file without any.
    std::string_view LineEnding() const
    {
        for (const Line& line : m_lines) {
            if (line.eolLength == 2) {
                return "\r\n";
            }
            if (line.eolLength == 1) {
                return "\n";
            }
        }
        return "\n";
    }

    // Index of the first key line named key in any section named section.
    std::optional<std::size_t> FindKey(std::string_view section, std::string_view key) const
    {
        bool inSection = false;
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            const Line& line = m_lines[i];
            if (line.kind == Line::Kind::Section) {
                inSection = EqualsNoCase(line.name, section);
            } else if (inSection && line.kind == Line::Kind::Key && EqualsNoCase(line.name, key)) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Index of the last non-blank line of the first section named section (its header when it
    // holds nothing else): a new key goes right after it, before any blank separator lines.
    std::optional<std::size_t> LastLineOfSection(std::string_view section) const
    {
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            const Line& line = m_lines[i];
            if (line.kind == Line::Kind::Section) {
                if (last) {
                    break;
                }
                if (EqualsNoCase(line.name, section)) {
                    last = i;
                }
            } else if (last && !Trim(Content(line)).empty()) {
                last = i;
            }
        }
        return last;
    }

    std::string_view Content(const Line& line) const
    {
        return std::string_view(m_text).substr(line.begin, line.end - line.begin);
    }

private:
    void Parse()
    {
        std::size_t pos = std::string_view(m_text).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
        while (pos < m_text.size()) {
            Line line;
            line.begin = pos;
            const std::size_t newline = m_text.find('\n', pos);
            if (newline == std::string::npos) {
                line.end = m_text.size();
                pos = m_text.size();
            } else {
                line.end = newline;
                line.eolLength = 1;
                if (line.end > line.begin && m_text[line.end - 1] == '\r') {
                    --line.end;
                    line.eolLength = 2;
                }
                pos = newline + 1;
            }
            Classify(line);
            m_lines.push_back(line);
        }
    }

    void Classify(Line& line) const
    {
        const std::string_view content = Trim(Content(line));
        if (content.empty() || content.front() == ';' || content.front() == '#') {
            return;
        }
        if (content.front() == '[') {
            const std::size_t close = content.find(']');
            if (close != std::string_view::npos) {
                line.kind = Line::Kind::Section;
                line.name = Trim(content.substr(1, close - 1));
            }
            return;
        }
        const std::size_t equals = content.find('=');
        if (equals != std::string_view::npos) {
            line.kind = Line::Kind::Key;
            line.name = Trim(content.substr(0, equals));
            line.value = Trim(content.substr(equals + 1));
        }
    }

    std::string m_text;
    std::vector<Line> m_lines;
};

// Runs the cleanup after a failed step with errno kept: it tells the caller why the step failed.
template <class Cleanup>
void KeepingErrno(Cleanup cleanup)
{
    const int reason = errno;
    cleanup();
    errno = reason;
}

// The file's bytes; an empty text when it does not exist; nullopt, with errno set, when it exists
// but cannot be read (a write must then leave it alone).
std::optional<std::string> ReadFileBytes(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            KeepingErrno([fd] { ::close(fd); });
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

// The value of section/key, when the file, the section and the key exist.
std::optional<std::string> FindValue(std::string_view section, std::string_view key, const fs::path& file)
{
    std::optional<std::string> bytes = ReadFileBytes(file);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    const IniText ini(std::move(*bytes));
    const std::optional<std::size_t> index = ini.FindKey(Trim(section), Trim(key));
    if (!index) {
        return std::nullopt;
    }
    return std::string(ini.Lines()[*index].value);
}

// The first maxCharacters UTF-8 characters of text.
std::string CutCharacters(std::string_view text, std::size_t maxCharacters)
{
    return std::string(text.substr(0, Utf8PrefixOfCharacters(text, maxCharacters)));
}

bool HasAny(std::string_view text, std::string_view characters)
{
    return text.find_first_of(characters) != std::string_view::npos;
}

constexpr std::string_view kLineBreaksAndNul{"\r\n\0", 3};

bool CanStore(std::string_view section, std::string_view key, std::string_view value)
{
    if (section.empty() || key.empty() || HasAny(section, kLineBreaksAndNul) || HasAny(key, kLineBreaksAndNul) ||
        HasAny(value, kLineBreaksAndNul) || HasAny(section, "]") || HasAny(key, "=")) {
        return false;
    }
    // A key that reads as a comment or a section line could never be found again.
    return key.front() != ';' && key.front() != '#' && key.front() != '[';
}

// The file that a write replaces: a symbolic link's target, so the link stays a link.
fs::path WriteTarget(const fs::path& file)
{
    std::error_code error;
    if (fs::is_symlink(file, error)) {
        fs::path resolved = fs::canonical(file, error);
        if (!error) {
            return resolved;
        }
    }
    return file;
}

} // namespace

int GetInt(std::string_view section, std::string_view key, int defaultValue, const fs::path& file)
{
    const std::optional<std::string> value = FindValue(section, key, file);
    if (!value || value->empty()) {
        return defaultValue;
    }
    return DecimalToInt(*value);
}

std::string GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                      std::size_t bufferSize, const fs::path& file)
{
    const std::optional<std::string> value = FindValue(section, key, file);
    const std::size_t maxCharacters = bufferSize == 0 ? 0 : bufferSize - 1;
    return CutCharacters(value ? std::string_view(*value) : defaultValue, maxCharacters);
}

bool WriteString(std::string_view section, std::string_view key, std::string_view value, const fs::path& file)
{
    section = Trim(section);
    key = Trim(key);
    if (!CanStore(section, key, value)) {
        errno = EINVAL;
        return false;
    }
    const fs::path target = WriteTarget(file);
    std::optional<std::string> bytes = ReadFileBytes(target);
    if (!bytes) {
        return false;
    }
    const IniText ini(std::move(*bytes));
    const std::string& text = ini.Text();
    const std::string_view eol = ini.LineEnding();
    std::string keyLine = std::string(key) + "=" + std::string(value);

    std::string updated;
    updated.reserve(text.size() + keyLine.size() + section.size() + 8);
    if (const std::optional<std::size_t> found = ini.FindKey(section, key)) {
        // Keep the name as the file spells it; only the value changes.
        const Line& line = ini.Lines()[*found];
        updated.append(text, 0, line.begin);
        updated.append(line.name).append("=").append(value);
        updated.append(text, line.end, std::string::npos);
    } else if (const std::optional<std::size_t> last = ini.LastLineOfSection(section)) {
        const Line& line = ini.Lines()[*last];
        const std::size_t insertAt = line.end + line.eolLength;
        updated.append(text, 0, insertAt);
        if (line.eolLength == 0) {
            updated.append(eol);
        }
        updated.append(keyLine).append(eol);
        updated.append(text, insertAt, std::string::npos);
    } else {
        updated = text;
        if (!updated.empty() && updated.back() != '\n' && updated != kByteOrderMark) {
            updated.append(eol);
        }
        updated.append("[").append(section).append("]").append(eol);
        updated.append(keyLine).append(eol);
    }
    std::error_code error;
    if (!filereplace::Replace(target, updated, filereplace::InPlace::WhenNoTemporary, error)) {
        errno = error.value();
        return false;
    }
    return true;
}

} // namespace profile
