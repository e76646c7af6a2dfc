/*
 * Splits the pattern once into fixed pieces, so that Format only joins them with the ids between.
 */
#include "server/mqtt/MqttTopic.h"

#include <array>
#include <charconv>

CTopicPattern::CTopicPattern(std::string_view pattern)
{
    constexpr std::size_t kIds = 2;
    // Stops after two ids, leaving a third "%d" as plain text. "a/%d/%d" gives "a/", "/" and an
    // empty last piece.
    while (m_pieces.size() < kIds) {
        const std::size_t at = pattern.find("%d");
        if (at == std::string_view::npos) {
            break;
        }
        m_pieces.emplace_back(pattern.substr(0, at));
        pattern.remove_prefix(at + 2);
    }
    m_pieces.emplace_back(pattern);
}

void CTopicPattern::Format(int nControlID, int nDoorID, std::string& topic) const
{
    const std::array<int, 2> ids{nControlID, nDoorID};
    topic.clear();
    for (std::size_t i = 0; i < m_pieces.size(); ++i) {
        topic += m_pieces[i];
        if (i + 1 < m_pieces.size()) {
            // A 32-bit int needs at most 11 characters, so to_chars cannot run out of room.
            std::array<char, 16> digits;
            const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), ids[i]);
            topic.append(digits.data(), result.ptr);
        }
    }
}
