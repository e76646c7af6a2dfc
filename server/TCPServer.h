#pragma once
// The TCP distribution server: one listener per distinct port of the route table, on a network
// thread of its own; lines handed to Send go to every client on every port routed for them.

#include "base/LineSink.h"
#include "server/RouteTable.h"
#include "server/TlsContext.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ILogChannel;
class CServerStats;

// Where the listeners are opened and whom they serve: the comma-separated address lists as the
// settings hold them. Both empty: every IPv4 interface, every client.
struct NetworkAccess {
    std::string strBind;   // local addresses on which every port is opened
    std::string strAllow;  // client addresses and CIDR blocks that are served

    bool operator==(const NetworkAccess&) const = default;
};

class CTCPServer : public ILineSink {
public:
    // pStats: where to count (it must outlive the server); without it the server counts for itself.
    explicit CTCPServer(ILogChannel* pLogWnd, CServerStats* pStats = nullptr);
    ~CTCPServer() override;
    CTCPServer(const CTCPServer&) = delete;
    CTCPServer& operator=(const CTCPServer&) = delete;

    // Opens the listeners and starts the network thread; returns 1, or 0 without opening any
    // port when the TLS routes' certificate, key or CA cannot be used. A port listens on every
    // bind address or, when one of them fails, on none.
    int Start(const RouteTable& routes, const NetworkAccess& access = {}, const TlsSettings& tls = {});
    // While started, from any thread but the network thread: serves these settings from the next
    // line on, in place. Ports that stay keep their listeners and clients, and clients that the
    // allow list no longer admits are closed and logged as refused; removed ports close, new ones
    // open; a port whose bind list changed, or that changes between clear text and TLS, is opened
    // afresh. New TLS handshakes use the certificate files as they are now; established sessions
    // go on. Returns what it changed of the ports and clients, in words (empty when nothing), or
    // nullopt when it changed nothing because the TLS routes cannot start (logged).
    std::optional<std::string> Apply(const RouteTable& routes, const NetworkAccess& access, const TlsSettings& tls);
    // Before Start: a port that fails to open is tried again, after a pause that grows with each
    // failure, until it opens or the server stops. Without it a port that failed stays closed.
    void RetryFailedPorts();
    // Stops the network thread, closes every client and listener; always returns 1.
    int Stop();
    // Any thread: copies the bytes and queues their delivery; returns at once.
    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
