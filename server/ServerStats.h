#pragma once
// What the server counts for health reports and metrics. Written by the network thread, read by
// any thread. The object outlives the servers that write it, so counters go on across runs.
// Counters are relaxed atomics added once per delivery round, never per byte; what is kept per
// client is not counted at all but asked of the network thread when wanted (a census).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The counters of one listen port.
struct PortStats {
    std::atomic<bool> bRouted{false};            // a route of the current run names the port
    std::atomic<bool> bOpen{false};              // the listener took the port in the current run
    std::atomic<bool> bTls{false};               // the port serves its clients over TLS
    std::atomic<std::uint64_t> nClients{0};      // connected now
    std::atomic<std::uint64_t> nLines{0};        // lines handed to clients (once per client)
    std::atomic<std::uint64_t> nBytes{0};        // bytes written to clients' sockets
    std::atomic<std::uint64_t> nDropped{0};      // clients dropped for falling too far behind
    std::atomic<std::uint64_t> nRefused{0};      // connections refused: allow list, or TLS client certificate
};

// One connected client as the network thread sees it when asked.
struct ClientFigures {
    int nPort = 0;                // the listen port it connected to
    std::string strAddress;       // where it connected from
    int nPeerPort = 0;
    std::int64_t nConnectedAt = 0;  // seconds since the epoch
    std::uint64_t nBytesSent = 0;   // written to it since it connected
    std::uint64_t nBytesWaiting = 0;  // routed to it, not written yet
};

class CServerStats {
public:
    // How a running server answers a census: it runs `reply` on its network thread, once, with
    // the figures of every client (or drops it unrun when it stops first). Set when the network
    // thread starts, cleared before it stops.
    using ClientCensus = std::function<void(std::function<void(std::vector<ClientFigures>)> reply)>;
    void SetClientCensus(ClientCensus census);
    // Any thread but the network thread: every client's figures, taken by the network thread
    // between two of its handlers. A network thread busy past `deadline` (a long delivery round)
    // is not waited for: the census it answers later is kept for the next ask, and this one gets
    // the last census kept, if any.
    struct Census {
        std::vector<ClientFigures> clients;
        bool bFresh = false;           // taken for this ask (or no server runs: no clients)
        std::int64_t nTakenAt = 0;     // SteadyNanos when taken; 0: no census yet
    };
    Census TakeClientCensus(std::chrono::milliseconds deadline) const;

    // The local addresses every port listens on, as the bind list gives them.
    void SetBindAddresses(std::vector<std::string> addresses);
    std::vector<std::string> BindAddresses() const;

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
    std::vector<std::string> m_bindAddresses;
    mutable std::mutex m_censusMutex;  // held while a census is handed to the network thread
    ClientCensus m_census;
    // The last census the current server answered, shared with replies that may come after
    // their ask gave up; each server has one of its own. Under m_censusMutex.
    struct Kept {
        std::mutex mutex;
        Census census;
    };
    std::shared_ptr<Kept> m_pKept = std::make_shared<Kept>();
};
