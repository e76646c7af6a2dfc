/*
 * The constructor turns the table into a sorted list of distinct ports and a hash map from packed
 * id pairs to positions in that list, so Find costs one lookup and formats no text. The spans it
 * returns point into the map and last only as long as this index is neither replaced nor
 * destroyed.
 */
#include "server/RouteIndex.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace {

std::uint64_t PairKey(int nControlID, int nDoorID)
{
    // The door goes through uint32_t first because a negative int widened directly would set the
    // upper 32 bits and overwrite the controller; door -1 fills only the lower half.
    return (std::uint64_t{static_cast<std::uint32_t>(nControlID)} << 32) | static_cast<std::uint32_t>(nDoorID);
}

std::optional<int> ParseInt(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that doesn't fit, so "12a" succeeds with 12 and only
    // the end check rejects it; empty or overflowing text sets the error.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The id pair whose "%d_%d" text is exactly this key, if there is one.
std::optional<std::pair<int, int>> IdsOf(const std::string& key)
{
    const auto separator = key.find('_');
    if (separator == std::string::npos) {
        return std::nullopt;
    }
    const auto control = ParseInt(std::string_view(key).substr(0, separator));
    const auto door = ParseInt(std::string_view(key).substr(separator + 1));
    // Parsing accepts forms such as "07" or "-0" that formatting never produces.
    if (!control || !door || std::to_string(*control) + "_" + std::to_string(*door) != key) {
        return std::nullopt;
    }
    return std::pair{*control, *door};
}

} // namespace

CRouteIndex::CRouteIndex(const RouteTable& routes)
{
    for (const auto& [key, port] : routes) {
        m_ports.push_back(port);
    }
    std::sort(m_ports.begin(), m_ports.end());
    m_ports.erase(std::unique(m_ports.begin(), m_ports.end()), m_ports.end());

    for (const auto& [key, port] : routes) {
        if (const auto ids = IdsOf(key)) {
            // The search relies on m_ports being sorted and complete by now: ports 9000, 8000,
            // 9000 become 8000, 9000, and both entries for 9000 get slot 1.
            const auto slot = std::lower_bound(m_ports.begin(), m_ports.end(), port) - m_ports.begin();
            m_slots[PairKey(ids->first, ids->second)].push_back(static_cast<std::uint32_t>(slot));
        }
    }
}

std::span<const std::uint32_t> CRouteIndex::Find(int nControlID, int nDoorID) const
{
    const auto found = m_slots.find(PairKey(nControlID, nDoorID));
    if (found == m_slots.end()) {
        return {};
    }
    return found->second;
}
