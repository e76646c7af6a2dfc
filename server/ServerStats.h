#pragma once
// What the server counts for health reports and metrics. Written by the network thread, read by
// any thread. The object outlives the servers that write it, so counters go on across runs.
// Counters are relaxed atomics added once per delivery round, never per byte.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The counters of one listen port.
struct PortStats {
    std::atomic<bool> bRouted{false};            // a route of the current run names the port
    std::atomic<bool> bOpen{false};              // the listener took the port in the current run
    std::atomic<std::uint64_t> nClients{0};      // connected now
    std::atomic<std::uint64_t> nLines{0};        // lines handed to clients (once per client)
    std::atomic<std::uint64_t> nBytes{0};        // bytes written to clients' sockets
    std::atomic<std::uint64_t> nDropped{0};      // clients dropped for falling too far behind
    std::atomic<std::uint64_t> nRefused{0};      // connections refused: allow list, or TLS client certificate
};

class CServerStats {
public:
    // The counters of a port; made at the first ask and kept for the life of this object, so
    // the reference stays valid. Called when a server starts, never on the delivery path.
    PortStats& Port(int nPort);
    // Calls visit(port, counters) for every port ever asked for, in port order.
    void ForEachPort(const std::function<void(int, const PortStats&)>& visit) const;

    // The network thread stamps nHeartbeat (SteadyNanos) every kHeartbeatPeriod
    // while bHeartbeat is set when the server starts; bNetworkThread: a network thread runs.
    static constexpr std::chrono::milliseconds kHeartbeatPeriod{250};
    std::atomic<bool> bHeartbeat{false};
    std::atomic<bool> bNetworkThread{false};
    std::atomic<std::int64_t> nHeartbeat{0};

private:
    mutable std::mutex m_mutex;
    std::map<int, std::unique_ptr<PortStats>> m_ports;
};
