#include "server/TCPServer.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "server/ClientConnection.h"
#include "server/LineQueue.h"
#include "server/PortFeed.h"
#include "server/RouteIndex.h"
#include "server/SocketOps.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ClientPtr = std::shared_ptr<CClientConnection>;

namespace {

// A client this far behind has stopped reading; holding more for it would only exhaust memory.
constexpr std::uint64_t kMaxPendingBytes = 32u << 20;
// Pause before accepting again once descriptors or memory ran out, so the accept loop neither
// spins nor floods the log while nothing can be accepted.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Everything the server keeps for one listen port: the listener, its clients and the lines on
// their way to them.
struct ListenPort {
    ListenPort(asio::io_context& io, int value) : nPort(value), retry(io) {}

    int nPort;
    std::optional<tcp::acceptor> listener;
    tcp::endpoint peer;  // filled by the pending accept
    asio::steady_timer retry;
    std::set<ClientPtr> clients;
    CPortFeed feed;
    std::size_t nWaiting = 0;  // clients waiting for room to write; each client keeps it
    std::uint64_t nRound = 0;  // the last delivery round that added lines to the feed
};

} // namespace

struct CTCPServer::Impl {
    explicit Impl(ILogChannel* pLog) : pLogWnd(pLog) {}
    ~Impl()
    {
        if (thread.joinable()) {
            io.stop();
            thread.join();
        }
    }

    void OpenListener(ListenPort& port);
    void Accept(ListenPort& port);
    void HandleAccept(ListenPort& port, const boost::system::error_code& error, tcp::socket socket);
    void DeliverQueued();
    void Deliver(ListenPort& port);
    bool Flush(ListenPort& port, const ClientPtr& client);
    void HandleWritable(ListenPort& port, const ClientPtr& client, const boost::system::error_code& error);
    void Drop(ListenPort& port, const ClientPtr& client, const char* format);
    bool ReleaseIfNoneWaiting(ListenPort& port);
    void ReleaseWrittenByAll(ListenPort& port);
    void CloseAll();

    // Declared first so that it goes last: sockets, timers and pending handlers are bound to it.
    asio::io_context io{1};  // one thread runs it
    ILogChannel* pLogWnd;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    CRouteIndex routes;
    std::deque<ListenPort> ports;  // in the order of routes.Ports(); never moved once made
    std::array<char, 1024> receiveArea{};
    CLineQueue queue;
    LineBatch batch;  // the batch being delivered; kept for its capacity
    std::vector<CPortFeed::Block> blocks;
    std::vector<ListenPort*> touched;
    std::uint64_t nRound = 0;
};

CTCPServer::CTCPServer(ILogChannel* pLogWnd) : m_pImpl(std::make_unique<Impl>(pLogWnd)) {}

CTCPServer::~CTCPServer() = default;

int CTCPServer::Start(const RouteTable& routes)
{
    Impl& impl = *m_pImpl;
    if (routes.empty()) {
        PostLog(impl.pLogWnd, logtext::kNetConfigEmpty);
        return 1;
    }
    impl.work.emplace(impl.io.get_executor());
    impl.routes = CRouteIndex(routes);
    // Every listener is opened and its first accept armed before the network thread starts, so
    // no accept completion can run while the port table is still being filled.
    for (const int nPort : impl.routes.Ports()) {
        impl.OpenListener(impl.ports.emplace_back(impl.io, nPort));
    }
    impl.thread = std::thread([&io = impl.io] { io.run(); });
    impl.queue.Open();
    return 1;
}

int CTCPServer::Stop()
{
    Impl& impl = *m_pImpl;
    PostLog(impl.pLogWnd, logtext::kServerStopping);
    impl.queue.Close();
    impl.io.stop();
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
    impl.CloseAll();
    PostLog(impl.pLogWnd, logtext::kServerStopped);
    return 1;
}

void CTCPServer::Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength)
{
    // An empty line would reach nobody; a closed queue drops the line at once. Only the line that
    // starts a batch posts a delivery: that delivery takes every line added until it runs, so a
    // burst costs the network thread one wake-up, not one per line.
    if (nLength != 0 && m_pImpl->queue.Push(nControlID, nDoorID, pData, nLength)) {
        asio::post(m_pImpl->io, [&impl = *m_pImpl] { impl.DeliverQueued(); });
    }
}

void CTCPServer::Impl::OpenListener(ListenPort& port)
{
    try {
        const tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port.nPort));
        // Opens, sets SO_REUSEADDR, binds and listens with the largest backlog; throws on failure.
        port.listener.emplace(io, endpoint, true);
        Accept(port);
        PostLog(pLogWnd, logtext::kPortListening, port.nPort);
    } catch (const std::exception&) {
        port.listener.reset();
        PostLog(pLogWnd, logtext::kPortListenFailed, port.nPort);
    }
}

void CTCPServer::Impl::Accept(ListenPort& port)
{
    port.listener->async_accept(port.peer, [this, &port](const boost::system::error_code& error, tcp::socket socket) {
        HandleAccept(port, error, std::move(socket));
    });
}

void CTCPServer::Impl::HandleAccept(ListenPort& port, const boost::system::error_code& error, tcp::socket socket)
{
    if (error) {
        PostLog(pLogWnd, logtext::kAcceptFailed, port.nPort, error.message().c_str());
        if (IsOutOfResources(error)) {
            port.retry.expires_after(kAcceptPause);
            port.retry.async_wait([this, &port](const boost::system::error_code& waitError) {
                if (!waitError) {
                    Accept(port);
                }
            });
            return;
        }
    } else {
        auto client =
            std::make_shared<CClientConnection>(std::move(socket), port.peer, port.feed.End(), port.nWaiting);
        port.clients.insert(client);
        client->WatchForDeparture(asio::buffer(receiveArea), [this, &port, client] {
            Drop(port, client, logtext::kClientGone);
            ReleaseIfNoneWaiting(port);
        });
        PostLog(pLogWnd, logtext::kClientConnected, client->PeerAddress().c_str(), client->PeerPort());
    }
    Accept(port);
}

void CTCPServer::Impl::DeliverQueued()
{
    queue.TakeInto(batch);
    // From here on the blocks are only read, by every client that the lines go to.
    blocks.assign(std::make_move_iterator(batch.blocks.begin()), std::make_move_iterator(batch.blocks.end()));
    batch.blocks.clear();
    ++nRound;
    for (const QueuedLine& line : batch.lines) {
        const CPortFeed::Block& block = blocks[line.nBlock];
        for (const std::uint32_t nSlot : routes.Find(line.nControlID, line.nDoorID)) {
            ListenPort& port = ports[nSlot];
            if (port.clients.empty()) {
                continue;
            }
            if (port.nRound != nRound) {
                port.nRound = nRound;
                touched.push_back(&port);
            }
            port.feed.Append(block, block->data() + line.nOffset, line.nLength);
        }
    }
    blocks.clear();
    batch.lines.clear();
    for (ListenPort* port : touched) {
        Deliver(*port);
    }
    touched.clear();
}

void CTCPServer::Impl::Deliver(ListenPort& port)
{
    port.feed.Seal();
    for (auto next = port.clients.begin(); next != port.clients.end();) {
        const ClientPtr client = *next++;
        if (!client->IsWaiting() && !Flush(port, client)) {
            continue;
        }
        if (port.feed.Pending(client->Cursor()) > kMaxPendingBytes) {
            Drop(port, client, logtext::kClientWriteFailed);
        }
    }
    ReleaseWrittenByAll(port);
}

// Writes what the client has pending; when the socket is full, waits for room. Returns false when
// the client failed and was dropped.
bool CTCPServer::Impl::Flush(ListenPort& port, const ClientPtr& client)
{
    switch (client->Flush(port.feed)) {
    case CClientConnection::FlushResult::Written:
        return true;
    case CClientConnection::FlushResult::Blocked:
        client->WaitForRoom([this, &port, client](const boost::system::error_code& error) {
            HandleWritable(port, client, error);
        });
        return true;
    case CClientConnection::FlushResult::Failed:
        break;
    }
    Drop(port, client, logtext::kClientWriteFailed);
    return false;
}

void CTCPServer::Impl::HandleWritable(ListenPort& port, const ClientPtr& client,
                                      const boost::system::error_code& error)
{
    if (error) {
        Drop(port, client, logtext::kClientWriteFailed);
    } else {
        Flush(port, client);
    }
    ReleaseIfNoneWaiting(port);
}

void CTCPServer::Impl::Drop(ListenPort& port, const ClientPtr& client, const char* format)
{
    PostLog(pLogWnd, format, client->PeerAddress().c_str(), client->PeerPort());
    client->Close();
    port.clients.erase(client);
}

// A client that is not waiting has written everything, so when none waits nothing is held back.
// Returns whether the port's lines were released.
bool CTCPServer::Impl::ReleaseIfNoneWaiting(ListenPort& port)
{
    if (port.nWaiting != 0) {
        return false;
    }
    port.feed.ReleaseAll();
    return true;
}

// Releases the lines that every client of the port has written. Finding the oldest cursor among
// the waiting costs a pass over the port's clients, so only deliveries ask for it.
void CTCPServer::Impl::ReleaseWrittenByAll(ListenPort& port)
{
    if (ReleaseIfNoneWaiting(port)) {
        return;
    }
    std::uint64_t nOldest = UINT64_MAX;
    for (const ClientPtr& client : port.clients) {
        if (client->IsWaiting()) {
            nOldest = std::min(nOldest, client->Cursor().nSpan);
        }
    }
    port.feed.ReleaseBefore(nOldest);
}

void CTCPServer::Impl::CloseAll()
{
    for (ListenPort& port : ports) {
        for (const ClientPtr& client : port.clients) {
            client->Close();
        }
        port.clients.clear();
        port.feed.ReleaseAll();
    }
    boost::system::error_code ignored;
    for (ListenPort& port : ports) {
        if (port.listener) {
            port.listener->close(ignored);
        }
        port.retry.cancel();
    }
    ports.clear();
}
