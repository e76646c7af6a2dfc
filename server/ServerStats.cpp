#include "server/ServerStats.h"

#include "base/SteadyClock.h"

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
    // The clients of a server that stopped are gone; its late replies go to what it kept.
    m_pKept = std::make_shared<Kept>();
}

CServerStats::Census CServerStats::TakeClientCensus(std::chrono::milliseconds deadline) const
{
    // Shared with the reply, which may run (or be dropped) after this call gave up waiting.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        bool bAnswered = false;
    };
    const auto answer = std::make_shared<Answer>();
    std::shared_ptr<Kept> pKept;
    {
        std::lock_guard lock(m_censusMutex);
        if (!m_census) {
            return {{}, true, SteadyNanos()};
        }
        pKept = m_pKept;
        m_census([answer, pKept](std::vector<ClientFigures> figures) {
            {
                std::lock_guard keptLock(pKept->mutex);
                pKept->census = {std::move(figures), false, SteadyNanos()};
            }
            {
                std::lock_guard answerLock(answer->mutex);
                answer->bAnswered = true;
            }
            answer->ready.notify_one();
        });
    }
    std::unique_lock lock(answer->mutex);
    const bool bFresh = answer->ready.wait_for(lock, deadline, [&answer] { return answer->bAnswered; });
    lock.unlock();
    std::lock_guard keptLock(pKept->mutex);
    Census census = pKept->census;
    census.bFresh = bFresh;
    return census;
}
