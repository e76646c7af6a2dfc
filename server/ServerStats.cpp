#include "server/ServerStats.h"

#include <condition_variable>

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

void CServerStats::SetBindAddresses(std::vector<std::string> addresses)
{
    std::lock_guard lock(m_mutex);
    m_bindAddresses = std::move(addresses);
}

std::vector<std::string> CServerStats::BindAddresses() const
{
    std::lock_guard lock(m_mutex);
    return m_bindAddresses;
}

void CServerStats::SetClientCensus(ClientCensus census)
{
    std::lock_guard lock(m_censusMutex);
    m_census = std::move(census);
}

std::optional<std::vector<ClientFigures>> CServerStats::TakeClientCensus(std::chrono::milliseconds deadline) const
{
    // Shared with the reply, which may run (or be dropped) after this call gave up waiting.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<std::vector<ClientFigures>> figures;
    };
    const auto answer = std::make_shared<Answer>();
    {
        std::lock_guard lock(m_censusMutex);
        if (!m_census) {
            return std::vector<ClientFigures>();
        }
        m_census([answer](std::vector<ClientFigures> figures) {
            {
                std::lock_guard answerLock(answer->mutex);
                answer->figures = std::move(figures);
            }
            answer->ready.notify_one();
        });
    }
    std::unique_lock lock(answer->mutex);
    answer->ready.wait_for(lock, deadline, [&answer] { return answer->figures.has_value(); });
    return std::move(answer->figures);
}
