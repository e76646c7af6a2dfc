// Settings file reader and writer on arbitrary file contents, names and values:
// - reading never fails, whatever the bytes;
// - a write that succeeds reads back the value written (blanks around it are not kept), and
//   every other line of the file stays byte for byte (one key line replaced, or a key line and
//   perhaps its section header added);
// - a write that is refused leaves the file untouched.

#include "settings/Profile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path& ScratchFile()
{
    static const fs::path file = [] {
        // Memory-backed when available: every write syncs its file.
        std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        pattern += "/relayvane-fuzz-profile-XXXXXX";
        const char* dir = mkdtemp(pattern.data());
        if (dir == nullptr) {
            std::abort();
        }
        return fs::path(dir) / "Relayvane.ini";
    }();
    return file;
}

void WriteBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view TrimBlanks(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A line without its ending, and how it ended: "\r\n", "\n" or "" (the last line).
struct TextLine {
    std::string_view content;
    std::string_view ending;
    std::string_view bytes;  // content and ending up to, not including, "\n"
    // Equal content and ending; the old last line without an ending may have gained one (a key
    // added after it).
    bool Keeps(const TextLine& old) const
    {
        return content == old.content ? (ending == old.ending || old.ending.empty())
                                      : (old.ending.empty() && bytes == old.bytes);
    }
};

std::vector<TextLine> SplitLines(std::string_view text)
{
    std::vector<TextLine> lines;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos) {
            lines.push_back({text, {}, text});
            break;
        }
        const bool crlf = newline > 0 && text[newline - 1] == '\r';
        lines.push_back({text.substr(0, newline - (crlf ? 1 : 0)), crlf ? "\r\n" : "\n", text.substr(0, newline)});
        text.remove_prefix(newline + 1);
    }
    return lines;
}

void Fail(const char* what)
{
    std::fprintf(stderr, "profile property violated: %s\n", what);
    std::abort();
}

// Old and new differ by at most one replaced line and at most two added lines, each a key line
// or a section header.
void CheckOnlyKeyLinesChanged(std::string_view before, std::string_view after)
{
    // A byte-order mark stays in front; the lines are those after it.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (before.starts_with(bom)) {
        if (!after.starts_with(bom)) {
            Fail("the byte-order mark was lost");
        }
        before.remove_prefix(bom.size());
        after.remove_prefix(bom.size());
    }
    const std::vector<TextLine> oldLines = SplitLines(before);
    const std::vector<TextLine> newLines = SplitLines(after);
    std::size_t head = 0;
    while (head < oldLines.size() && head < newLines.size() && newLines[head].Keeps(oldLines[head])) {
        ++head;
    }
    std::size_t tail = 0;
    while (tail < oldLines.size() - head && tail < newLines.size() - head &&
           newLines[newLines.size() - 1 - tail].Keeps(oldLines[oldLines.size() - 1 - tail])) {
        ++tail;
    }
    const std::size_t removed = oldLines.size() - head - tail;
    const std::size_t added = newLines.size() - head - tail;
    if (removed > 1 || added > 2 || added < removed) {
        Fail("lines other than the key's changed");
    }
    for (std::size_t i = head; i < head + added; ++i) {
        const std::string_view line = TrimBlanks(newLines[i].content);
        if (line.find('=') == std::string_view::npos && !line.starts_with('[')) {
            Fail("an added line is neither a key nor a section");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(64);
    const std::string key = input.ConsumeRandomLengthString(64);
    const std::string value = input.ConsumeRandomLengthString(512);
    const std::string content = input.ConsumeRemainingBytesAsString();

    const fs::path& file = ScratchFile();
    WriteBytes(file, content);

    // Reading arbitrary bytes: any result, no fault.
    (void)profile::GetString(section, key, "-1", profile::kTextBufferSize, file);
    (void)profile::GetInt(section, key, 0, file);

    if (!profile::WriteString(section, key, value, file)) {
        if (ReadBytes(file) != content) {
            Fail("a refused write changed the file");
        }
        return 0;
    }
    const std::string absent("\x01" "absent");
    const std::string readBack = profile::GetString(section, key, absent, 1 << 20, file);
    if (readBack != TrimBlanks(value)) {
        Fail("the written key does not read back its value");
    }
    CheckOnlyKeyLinesChanged(content, ReadBytes(file));
    return 0;
}
