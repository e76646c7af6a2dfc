#pragma once
// The route table compiled for delivery. A line's key is its two ids formatted with "%d_%d", so
// only keys written in exactly that form can ever match; those are indexed by the id pair, and
// the rest keep their listener but never receive a line.

#include "server/RouteTable.h"

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

class CRouteIndex {
public:
    CRouteIndex() = default;
    explicit CRouteIndex(const RouteTable& routes);

    // The distinct port values of the table, ascending.
    const std::vector<int>& Ports() const { return m_ports; }

    // For every entry whose key is "<controller>_<door>", in table order (equal keys in the order
    // they were added), the position of its port in Ports().
    std::span<const std::uint32_t> Find(int nControlID, int nDoorID) const;

private:
    std::vector<int> m_ports;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> m_slots;
};
