#pragma once
// What the in-process benchmarks share: a log that counts clients, the descriptor limit, loopback
// clients, and the process's own memory.

#include "base/LogChannel.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Counts accepted and departed clients and reports anything unexpected; keeps no text.
class CountingLog : public ILogChannel {
public:
    void AddLog(std::unique_ptr<std::string> text) override;
    void ClearLog() override {}
    std::size_t Accepted() const { return m_nAccepted; }
    std::size_t Departed() const { return m_nDeparted; }

private:
    std::atomic<std::size_t> m_nAccepted{0};
    std::atomic<std::size_t> m_nDeparted{0};
};

// Raises the soft limit of open descriptors to nWanted; throws when the hard limit is lower.
void RaiseDescriptorLimit(std::size_t nWanted);

// nClients blocking connections to 127.0.0.1:port; throws when one fails.
std::vector<int> ConnectClients(int port, std::size_t nClients);

// Bytes of the heap in use (mallinfo2), and resident in all (/proc/self/statm).
std::size_t HeapInUse();
std::size_t ResidentBytes();
