#pragma once
// The TCP distribution server: one listener per distinct port of the route table, on a network
// thread of its own; lines handed to Send go to every client on every port routed for them.

#include "base/LineSink.h"
#include "server/RouteTable.h"

#include <cstddef>
#include <memory>

class ILogChannel;
class CServerStats;

class CTCPServer : public ILineSink {
public:
    // pStats: where to count (it must outlive the server); without it the server counts for itself.
    explicit CTCPServer(ILogChannel* pLogWnd, CServerStats* pStats = nullptr);
    ~CTCPServer() override;
    CTCPServer(const CTCPServer&) = delete;
    CTCPServer& operator=(const CTCPServer&) = delete;

    // Opens the listeners and starts the network thread; always returns 1.
    int Start(const RouteTable& routes);
    // Stops the network thread, closes every client and listener; always returns 1.
    int Stop();
    // Any thread: copies the bytes and queues their delivery; returns at once.
    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
