#pragma once
// The lines of a log window, packed into large blocks of text so that a million of them cost
// little more than their bytes. No window toolkit: each desktop's log window shows them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CLogLines {
public:
    // Stores one line made of prefix and text. True when it is longer (in bytes) than every
    // earlier line since the last Clear: the one a view measures for its width.
    bool Append(std::string_view prefix, std::string_view text);
    void Clear();

    std::size_t Count() const { return m_lines.size(); }
    std::string_view Line(std::size_t index) const;

private:
    struct LineRef {
        std::uint32_t block;
        std::uint32_t offset;
        std::uint32_t length;
    };

    std::vector<std::string> m_blocks;  // lines back to back; a line never spans two blocks
    std::vector<LineRef> m_lines;
    std::size_t m_nLongestLine = 0;
};
