/*
 * The mutex guards the map, not the counters, and is held during each visit, so a visitor must not
 * call Port or ForEachPort on the same object.
 */
#include "server/ServerStats.h"

PortStats& CServerStats::Port(int nPort)
{
    std::lock_guard lock(m_mutex);
    std::unique_ptr<PortStats>& stats = m_ports[nPort];
    if (!stats) {
        stats = std::make_unique<PortStats>();
    }
    return *stats;
}

void CServerStats::ForEachPort(const std::function<void(int, const PortStats&)>& visit) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [nPort, stats] : m_ports) {
        visit(nPort, *stats);
    }
}
