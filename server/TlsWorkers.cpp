#include "server/TlsWorkers.h"

#include "server/ProcessorCount.h"

#include <algorithm>

std::size_t CTlsWorkers::DefaultCount()
{
    // Beyond a handful the network thread, which hands out the work, is the limit again.
    constexpr std::size_t kMostWorkers = 8;
    return std::clamp<std::size_t>(ProcessorCount() - 1, 1, kMostWorkers);
}

void CTlsWorkers::Start(std::size_t nWorkers)
{
    for (std::size_t i = 0; i < nWorkers; ++i) {
        TlsWorker& worker = m_workers.emplace_back();
        worker.work.emplace(worker.io.get_executor());
        worker.thread = std::thread([&io = worker.io] { io.run(); });
    }
}

void CTlsWorkers::Stop()
{
    for (TlsWorker& worker : m_workers) {
        worker.work.reset();
        worker.io.stop();
    }
    for (TlsWorker& worker : m_workers) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
    // Drops the work not begun, and the references to clients it holds, while no thread runs.
    m_workers.clear();
}

TlsWorker& CTlsWorkers::Next()
{
    TlsWorker& worker = m_workers[m_nNext];
    m_nNext = (m_nNext + 1) % m_workers.size();
    return worker;
}
