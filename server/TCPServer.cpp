#include "server/TCPServer.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "base/RetryPause.h"
#include "base/SteadyClock.h"
#include "server/AddressList.h"
#include "server/ClientConnection.h"
#include "server/LineQueue.h"
#include "server/PortFeed.h"
#include "server/RefusalLimit.h"
#include "server/RouteIndex.h"
#include "server/ServerStats.h"
#include "server/SocketOps.h"
#include "server/TlsSession.h"
#include "server/TlsWorkers.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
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
// At Stop, how long the clients are given to take what is still held for them (the scanner has
// stopped and the resume position covers those lines), and how often that is looked at.
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kDrainCheck = std::chrono::milliseconds(5);

// The port a route's port value listens on: its low 16 bits; 0 (for 0 or 65536) has the system
// pick one.
unsigned short ListenedPort(int nPort) { return static_cast<unsigned short>(nPort); }

// What is wrong when some [tls] ports entries name no port that a route listens on: those
// entries, as written; empty when every entry names one.
std::string UnroutedTlsEntries(const RouteTable& routes, const TlsSettings& tls)
{
    std::set<int> listened;
    for (const auto& route : routes) {
        if (const unsigned short nListened = ListenedPort(route.second); nListened != 0) {
            listened.insert(nListened);
        }
    }
    std::string entries;
    std::size_t nCount = 0;
    for (const auto& [nPort, entry] : tls.ports) {
        if (!listened.contains(nPort)) {
            entries += (nCount++ == 0 ? "" : ", ") + entry;
        }
    }
    if (nCount == 0) {
        return {};
    }
    return nCount == 1 ? "the ports entry " + entries + " matches no route's port"
                       : "the ports entries " + entries + " match no route's port";
}

// One listening socket of a port, on one bind address.
struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}

    tcp::acceptor acceptor;
    tcp::endpoint peer;  // filled by the pending accept
    asio::steady_timer retry;
};

// Everything the server keeps for one listen port: its listeners, its clients and the lines on
// their way to them. A port is an object of its own, owned by the server's port table: every
// pending operation of the port holds it too, so a port that a reload closes lives until its last
// completion has run (and found it closed).
struct ListenPort : std::enable_shared_from_this<ListenPort> {
    ListenPort(int value, bool bSecure, PortStats& counters, asio::io_context& io)
        : nPort(value), bTls(bSecure), reopen(io), stats(counters)
    {
    }

    int nPort;
    bool bTls;
    bool bClosed = false;  // by a reload or Stop; completions that arrive later do nothing
    std::deque<Listener> listeners;  // one per bind address; never moved once made
    asio::steady_timer reopen;  // the next try of a port that failed to open
    int nOpenFailures = 0;      // in a row
    // TLS connections not yet clients, with the address they came from.
    std::map<std::shared_ptr<CTlsSession>, tcp::endpoint> handshakes;
    std::set<ClientPtr> clients;
    CPortFeed feed;
    std::size_t nWaiting = 0;  // clients waiting for room to write; each client keeps it
    std::uint64_t nRound = 0;  // the last delivery round that added lines to the feed
    std::uint64_t nRoundLines = 0;  // lines that round added
    PortStats& stats;
};

} // namespace

struct CTCPServer::Impl {
    Impl(ILogChannel* pLog, CServerStats* pCounters) : pLogWnd(pLog), stats(pCounters ? *pCounters : ownStats) {}
    ~Impl()
    {
        if (thread.joinable()) {
            stats.SetClientCensus({});  // not stopped: the census still names this server
            io.stop();
            thread.join();
        }
        tlsWorkers.Stop();
    }

    std::optional<std::string> Configure(const RouteTable& routeTable, const NetworkAccess& access,
                                         const TlsSettings& tlsSettings, bool bFirst);
    std::size_t RefuseDisallowed();
    // bWorkersStopped: at Stop, once no TLS worker holds a client any more.
    void ClosePort(ListenPort& port, bool bWorkersStopped = false);
    void OpenListener(ListenPort& port);
    void ScheduleReopen(ListenPort& port);
    void Accept(ListenPort& port, Listener& listener);
    void HandleAccept(ListenPort& port, Listener& listener, const boost::system::error_code& error,
                      tcp::socket socket);
    void Refuse(ListenPort& port, tcp::socket& socket, const tcp::endpoint& peer, const char* why = nullptr);
    void LogRefusal(const tcp::endpoint& peer, const char* why);
    bool AdmitRefusalLine();
    void ReportUnlogged();
    void StartHandshake(ListenPort& port, tcp::socket socket, const tcp::endpoint& peer);
    void HandleHandshake(ListenPort& port, const std::shared_ptr<CTlsSession>& session, const tcp::endpoint& peer,
                         CTlsSession::Outcome outcome, const std::string& why);
    void AddClient(ListenPort& port, const ClientPtr& client);
    void DeliverQueued();
    void Deliver(ListenPort& port);
    bool Flush(ListenPort& port, const ClientPtr& client);
    void HandleWritable(ListenPort& port, const ClientPtr& client, const boost::system::error_code& error);
    void Drop(ListenPort& port, const ClientPtr& client, const char* format);
    bool ReleaseIfNoneWaiting(ListenPort& port);
    void ReleaseWrittenByAll(ListenPort& port);
    // Stop: delivers what is queued, then runs done() once every client has written its port's
    // feed, or at the deadline.
    void Drain(std::chrono::steady_clock::time_point deadline, std::function<void()> done);
    bool AllWritten() const;
    void CloseAll();
    void Beat();
    std::vector<ClientFigures> Census() const;

    // Declared first so that it goes last: sockets, timers and pending handlers are bound to it.
    asio::io_context io{1};  // one thread runs it
    ILogChannel* pLogWnd;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    CRouteIndex routes;
    RouteTable routeTable;  // as the index was made from it
    std::string strBind;    // the bind list as configured
    std::string strAllow;   // the allow list as configured
    std::vector<BindEntry> binds;  // where every port listens
    bool bReportBindFailures = false;  // whether bind was configured
    bool bRetryPorts = false;  // a port that failed to open is tried again
    CAllowList allow;
    CRefusalLimit refusalLog;
    asio::steady_timer refusalReport{io};  // reports the refusals the limit kept out of the log
    // New handshakes use the context of the latest configuration; each session keeps its own.
    std::shared_ptr<asio::ssl::context> tls;
    std::chrono::steady_clock::duration handshakeTimeout{};
    std::size_t nMaxHandshakes = 0;  // per port
    CTlsWorkers tlsWorkers;  // started with the first TLS route
    std::map<int, std::shared_ptr<ListenPort>> ports;  // by port value
    std::vector<ListenPort*> slots;  // the port of each of routes.Ports(), for delivery
    std::array<char, 1024> receiveArea{};
    CLineQueue queue;
    LineBatch batch;  // the batch being delivered; kept for its capacity
    std::vector<CPortFeed::Block> blocks;
    std::vector<ListenPort*> touched;
    std::uint64_t nRound = 0;
    CServerStats ownStats;
    CServerStats& stats;
    asio::steady_timer heartbeat{io};
    asio::steady_timer drain{io};
};

CTCPServer::CTCPServer(ILogChannel* pLogWnd, CServerStats* pStats)
    : m_pImpl(std::make_unique<Impl>(pLogWnd, pStats))
{
}

CTCPServer::~CTCPServer() = default;

int CTCPServer::Start(const RouteTable& routes, const NetworkAccess& access, const TlsSettings& tls)
{
    Impl& impl = *m_pImpl;
    // Every listener is opened and its first accept armed before the network thread starts, so
    // no accept completion can run while the port table is still being filled.
    if (!impl.Configure(routes, access, tls, true)) {
        return 0;
    }
    // The thread runs even without routes: a reload may bring some.
    impl.work.emplace(impl.io.get_executor());
    if (impl.stats.bHeartbeat) {
        impl.Beat();
    }
    impl.stats.SetClientCensus([&impl](std::function<void(std::vector<ClientFigures>)> reply) {
        asio::post(impl.io, [&impl, reply = std::move(reply)] { reply(impl.Census()); });
    });
    impl.stats.bNetworkThread = true;
    impl.thread = std::thread([&io = impl.io] { io.run(); });
    impl.queue.Open();
    return 1;
}

std::optional<std::string> CTCPServer::Apply(const RouteTable& routes, const NetworkAccess& access,
                                             const TlsSettings& tls)
{
    Impl& impl = *m_pImpl;
    if (!impl.thread.joinable()) {
        return std::nullopt;
    }
    // Run between two deliveries on the network thread, so no line sees half a configuration.
    std::promise<std::optional<std::string>> applied;
    asio::post(impl.io, [&] { applied.set_value(impl.Configure(routes, access, tls, false)); });
    return applied.get_future().get();
}

// Makes the server serve these settings: the first time before the network thread starts, later
// on it. Ports that stay keep their listeners and clients; a port whose bind list or TLS changed
// is opened afresh. Returns what changed of the ports and clients, or nullopt when the TLS routes
// cannot start (then nothing was changed).
std::optional<std::string> CTCPServer::Impl::Configure(const RouteTable& newRoutes, const NetworkAccess& access,
                                                       const TlsSettings& tlsSettings, bool bFirst)
{
    if (newRoutes.empty() && (bFirst || !routeTable.empty())) {
        PostLog(pLogWnd, logtext::kNetConfigEmpty);
    }
    std::shared_ptr<asio::ssl::context> context;
    if (!newRoutes.empty() && !tlsSettings.ports.empty()) {
        // A TLS route that cannot secure its clients is not opened in clear text instead; nor is
        // the route that a mistyped entry was meant to secure.
        std::string fault = UnroutedTlsEntries(newRoutes, tlsSettings);
        if (fault.empty()) {
            if (std::optional<asio::ssl::context> made = MakeTlsContext(tlsSettings, fault)) {
                context = std::make_shared<asio::ssl::context>(std::move(*made));
            }
        }
        if (!context) {
            PostLog(pLogWnd, bFirst ? logtext::kTlsNotStarted : logtext::kReloadNetworkKept, fault.c_str());
            return std::nullopt;
        }
    }
    std::vector<std::string> changes;
    if (context && !bFirst) {
        changes.emplace_back("tls files loaded");
    }
    if (context && !tlsWorkers.Started()) {
        IgnoreBrokenPipeSignal();
        tlsWorkers.Start(CTlsWorkers::DefaultCount());
    }
    tls = std::move(context);
    handshakeTimeout = tlsSettings.handshakeTimeout;
    nMaxHandshakes = tlsSettings.nMaxHandshakes;

    const bool bBindChanged = bFirst || access.strBind != strBind;
    if (bBindChanged) {
        strBind = access.strBind;
        binds = ParseBindList(strBind);
        bReportBindFailures = !SplitAddressList(strBind).empty();
        std::vector<std::string> bindTexts;
        for (const BindEntry& bind : binds) {
            bindTexts.push_back(bind.strText);
        }
        stats.SetBindAddresses(std::move(bindTexts));
    }
    if (bFirst || access.strAllow != strAllow) {
        strAllow = access.strAllow;
        AllowListNotes allowNotes;
        allow = CAllowList::Parse(strAllow, allowNotes);
        for (const std::string& entry : allowNotes.malformed) {
            PostLog(pLogWnd, logtext::kAllowEntryMalformed, entry.c_str());
        }
        for (const auto& [entry, block] : allowNotes.hostBits) {
            PostLog(pLogWnd, logtext::kAllowEntryHostBits, entry.c_str(), block.c_str());
        }
        if (const std::size_t nRefused = RefuseDisallowed(); nRefused != 0) {
            changes.push_back(std::to_string(nRefused) + (nRefused == 1 ? " client refused" : " clients refused"));
        }
    }

    routeTable = newRoutes;
    routes = CRouteIndex(routeTable);
    std::map<int, std::shared_ptr<ListenPort>> kept;
    for (const int nPort : routes.Ports()) {
        const bool bTls = ListenedPort(nPort) != 0 && tlsSettings.ports.contains(ListenedPort(nPort));
        if (const auto found = ports.find(nPort); found != ports.end()) {
            std::shared_ptr<ListenPort> old = found->second;
            ports.erase(found);
            if (!bBindChanged && old->bTls == bTls) {
                kept.emplace(nPort, std::move(old));
                continue;
            }
            ClosePort(*old);
            changes.push_back("port " + std::to_string(nPort) + " reopened");
        } else if (!bFirst) {
            changes.push_back("port " + std::to_string(nPort) + " opened");
        }
        const auto port = std::make_shared<ListenPort>(nPort, bTls, stats.Port(nPort), io);
        port->stats.bTls = bTls;
        port->stats.bRouted = true;
        kept.emplace(nPort, port);
        OpenListener(*port);
    }
    for (const auto& [nPort, port] : ports) {
        ClosePort(*port);
        changes.push_back("port " + std::to_string(nPort) + " closed");
    }
    ports = std::move(kept);
    slots.clear();
    for (const int nPort : routes.Ports()) {
        slots.push_back(ports.at(nPort).get());
    }

    std::string text;
    for (const std::string& change : changes) {
        text += (text.empty() ? "" : ", ") + change;
    }
    return text;
}

// After the allow list changed: the clients and handshakes that it no longer admits are closed,
// each logged as refused. Returns how many.
std::size_t CTCPServer::Impl::RefuseDisallowed()
{
    std::size_t nRefused = 0;
    for (const auto& [nPort, port] : ports) {
        for (auto next = port->clients.begin(); next != port->clients.end();) {
            const ClientPtr client = *next++;
            if (allow.Allows(client->PeerIp())) {
                continue;
            }
            client->Close();
            port->clients.erase(client);
            port->stats.nClients.fetch_sub(1, std::memory_order_relaxed);
            port->stats.nRefused.fetch_add(1, std::memory_order_relaxed);
            LogRefusal(tcp::endpoint(client->PeerIp(), static_cast<unsigned short>(client->PeerPort())), nullptr);
            ++nRefused;
        }
        for (auto next = port->handshakes.begin(); next != port->handshakes.end();) {
            const auto [session, peer] = *next;
            if (allow.Allows(peer.address())) {
                ++next;
                continue;
            }
            next = port->handshakes.erase(next);
            session->Close();
            port->stats.nRefused.fetch_add(1, std::memory_order_relaxed);
            LogRefusal(peer, nullptr);
            ++nRefused;
        }
        ReleaseWrittenByAll(*port);
    }
    return nRefused;
}

// Closes the port's clients, handshakes and listeners; what is still pending on them completes
// later and finds the port closed.
void CTCPServer::Impl::ClosePort(ListenPort& port, bool bWorkersStopped)
{
    port.bClosed = true;
    for (const ClientPtr& client : port.clients) {
        client->Close(bWorkersStopped);
    }
    port.stats.nClients.fetch_sub(port.clients.size(), std::memory_order_relaxed);
    port.clients.clear();
    for (const auto& [session, peer] : port.handshakes) {
        session->Close();
    }
    port.handshakes.clear();
    port.feed.ReleaseAll();
    boost::system::error_code ignored;
    for (Listener& listener : port.listeners) {
        listener.acceptor.close(ignored);
        listener.retry.cancel();
    }
    port.reopen.cancel();
    port.stats.bOpen = false;
    port.stats.bRouted = false;
}

void CTCPServer::RetryFailedPorts()
{
    m_pImpl->bRetryPorts = true;
}

int CTCPServer::Stop()
{
    Impl& impl = *m_pImpl;
    PostLog(impl.pLogWnd, logtext::kServerStopping);
    if (impl.thread.joinable()) {
        // Shared: a network thread that no longer runs its handlers is waited for no longer than
        // the grace, and its late answer then finds the promise still there.
        auto drained = std::make_shared<std::promise<void>>();
        asio::post(impl.io, [&impl, drained] {
            impl.DeliverQueued();
            impl.Drain(std::chrono::steady_clock::now() + kStopGrace, [drained] { drained->set_value(); });
        });
        drained->get_future().wait_for(2 * kStopGrace);
    }
    impl.queue.Close();
    impl.stats.SetClientCensus({});
    impl.io.stop();
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
    // The workers let go of every client they hold before the clients are closed.
    impl.tlsWorkers.Stop();
    impl.stats.bNetworkThread = false;
    impl.CloseAll();
    impl.ReportUnlogged();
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

namespace {

// Opens, sets the address use, binds and listens with the largest backlog; the reason when a step
// failed, empty text when listening.
std::string Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint)
{
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        SetListenerAddressUse(acceptor, error);
    }
    // The IPv6 any-address takes IPv4 clients as well, whatever the system's default.
    if (!error && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    return error ? error.message() : std::string();
}

} // namespace

// A port listens on every bind address or on none: a port left open on some addresses would
// serve clients while the log says that it failed.
void CTCPServer::Impl::OpenListener(ListenPort& port)
{
    std::vector<std::pair<const BindEntry*, std::string>> failures;
    for (const BindEntry& bind : binds) {
        if (!bind.address) {
            failures.emplace_back(&bind, logtext::kNotAnAddress);
            continue;
        }
        const tcp::endpoint endpoint(*bind.address, ListenedPort(port.nPort));
        if (std::string why = Listen(port.listeners.emplace_back(io).acceptor, endpoint); !why.empty()) {
            failures.emplace_back(&bind, std::move(why));
        }
    }
    if (failures.empty()) {
        for (Listener& listener : port.listeners) {
            Accept(port, listener);
        }
        port.stats.bOpen = true;
        port.nOpenFailures = 0;
        PostLog(pLogWnd, logtext::kPortListening, port.nPort);
        return;
    }
    port.listeners.clear();
    PostLog(pLogWnd, logtext::kPortListenFailed, port.nPort);
    if (bReportBindFailures) {
        for (const auto& [bind, why] : failures) {
            PostLog(pLogWnd, logtext::kPortAddressFailed, port.nPort, bind->strText.c_str(), why.c_str());
        }
    }
    if (bRetryPorts) {
        ScheduleReopen(port);
    }
}

// A port held by another program at boot, or an address that comes up late, is served once it
// can be: the port is tried again after a pause that grows while it keeps failing.
void CTCPServer::Impl::ScheduleReopen(ListenPort& port)
{
    const std::chrono::seconds pause = RetryPause(++port.nOpenFailures);
    PostLog(pLogWnd, logtext::kPortRetry, port.nPort, static_cast<long long>(pause.count()));
    port.reopen.expires_after(pause);
    port.reopen.async_wait([this, pPort = port.shared_from_this()](const boost::system::error_code& error) {
        if (!error && !pPort->bClosed) {
            OpenListener(*pPort);
        }
    });
}

void CTCPServer::Impl::Accept(ListenPort& port, Listener& listener)
{
    listener.acceptor.async_accept(
        listener.peer,
        [this, pPort = port.shared_from_this(), &listener](const boost::system::error_code& error, tcp::socket socket) {
            if (!pPort->bClosed) {
                HandleAccept(*pPort, listener, error, std::move(socket));
            }
        });
}

void CTCPServer::Impl::HandleAccept(ListenPort& port, Listener& listener, const boost::system::error_code& error,
                                    tcp::socket socket)
{
    if (error) {
        PostLog(pLogWnd, logtext::kAcceptFailed, port.nPort, error.message().c_str());
        if (IsOutOfResources(error)) {
            listener.retry.expires_after(kAcceptPause);
            listener.retry.async_wait(
                [this, pPort = port.shared_from_this(), &listener](const boost::system::error_code& waitError) {
                    if (!waitError && !pPort->bClosed) {
                        Accept(*pPort, listener);
                    }
                });
            return;
        }
    } else if (!allow.Allows(listener.peer.address())) {
        Refuse(port, socket, listener.peer);
    } else {
        // A client's host that vanishes without closing would otherwise hold its connection, and
        // up to 32 MiB of lines, until the system gives up a quarter of an hour later.
        WatchForDeadPeer(socket.native_handle());
        if (!port.bTls) {
            AddClient(port, std::make_shared<CClientConnection>(std::move(socket), listener.peer,
                                                                port.feed.End(), port.nWaiting));
        } else if (port.handshakes.size() < nMaxHandshakes) {
            // Each handshake holds a session's buffers and costs the processor: a flood of them is
            // refused at the door.
            StartHandshake(port, std::move(socket), listener.peer);
        } else {
            Refuse(port, socket, listener.peer, logtext::kTlsTooManyHandshakes);
        }
    }
    Accept(port, listener);
}

// Closes the connection before anything is written to it; why: the reason logged, when not the
// allow list.
void CTCPServer::Impl::Refuse(ListenPort& port, tcp::socket& socket, const tcp::endpoint& peer, const char* why)
{
    port.stats.nRefused.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code ignored;
    socket.close(ignored);
    LogRefusal(peer, why);
}

void CTCPServer::Impl::LogRefusal(const tcp::endpoint& peer, const char* why)
{
    if (!AdmitRefusalLine()) {
        return;
    }
    const std::string address = Unmapped(peer.address()).to_string();
    if (why != nullptr) {
        PostLog(pLogWnd, logtext::kTlsClientRefused, address.c_str(), peer.port(), why);
    } else {
        PostLog(pLogWnd, logtext::kClientRefused, address.c_str(), peer.port());
    }
}

// Whether a line about a refused connection or a failed handshake may be logged now: a burst of
// them (a scan) is logged only up to the limit, the rest as a count once lines are admitted again.
bool CTCPServer::Impl::AdmitRefusalLine()
{
    if (!refusalLog.Admit(CRefusalLimit::Clock::now())) {
        if (refusalLog.Unlogged() == 1) {
            refusalReport.expires_at(refusalLog.NextOpening());
            refusalReport.async_wait([this](const boost::system::error_code& waitError) {
                if (!waitError) {
                    ReportUnlogged();
                }
            });
        }
        return false;
    }
    ReportUnlogged();  // the count of earlier ones comes first, should its report not have run yet
    return true;
}

void CTCPServer::Impl::ReportUnlogged()
{
    if (const std::uint64_t nUnlogged = refusalLog.TakeUnlogged(); nUnlogged != 0) {
        PostLog(pLogWnd, logtext::kRefusalsNotLogged, static_cast<unsigned long long>(nUnlogged));
    }
}

// A TLS connection becomes a client once its handshake has finished; until then no line is
// written to it.
void CTCPServer::Impl::StartHandshake(ListenPort& port, tcp::socket socket, const tcp::endpoint& peer)
{
    auto session = std::make_shared<CTlsSession>(std::move(socket), tls);
    port.handshakes.emplace(session, peer);
    session->Handshake(handshakeTimeout, [this, pPort = port.shared_from_this(), session, peer](
                                             CTlsSession::Outcome outcome, const std::string& why) {
        if (!pPort->bClosed) {
            HandleHandshake(*pPort, session, peer, outcome, why);
        }
    });
}

void CTCPServer::Impl::HandleHandshake(ListenPort& port, const std::shared_ptr<CTlsSession>& session,
                                       const tcp::endpoint& peer, CTlsSession::Outcome outcome, const std::string& why)
{
    port.handshakes.erase(session);
    if (outcome == CTlsSession::Outcome::Secured) {
        const auto client = std::make_shared<CClientConnection>(session, tlsWorkers.Next(), peer, port.feed.End(),
                                                                 port.nWaiting);
        AddClient(port, client);
        session->WatchCertificateExpiry([this, pPort = port.shared_from_this(), client] {
            Drop(*pPort, client, logtext::kTlsCertificateExpired);
            ReleaseIfNoneWaiting(*pPort);
        });
        return;
    }
    session->Close();
    if (outcome == CTlsSession::Outcome::Refused) {
        port.stats.nRefused.fetch_add(1, std::memory_order_relaxed);
        LogRefusal(peer, why.c_str());
        return;
    }
    if (!AdmitRefusalLine()) {
        return;
    }
    const std::string address = Unmapped(peer.address()).to_string();
    if (outcome == CTlsSession::Outcome::TimedOut) {
        PostLog(pLogWnd, logtext::kTlsHandshakeTimedOut, address.c_str(), peer.port());
    } else {
        PostLog(pLogWnd, logtext::kTlsHandshakeFailed, address.c_str(), peer.port(), why.c_str());
    }
}

void CTCPServer::Impl::AddClient(ListenPort& port, const ClientPtr& client)
{
    port.clients.insert(client);
    port.stats.nClients.fetch_add(1, std::memory_order_relaxed);
    client->WatchForDeparture(asio::buffer(receiveArea), [this, pPort = port.shared_from_this(), client] {
        Drop(*pPort, client, logtext::kClientGone);
        ReleaseIfNoneWaiting(*pPort);
    });
    PostLog(pLogWnd, logtext::kClientConnected, client->PeerAddress().c_str(), client->PeerPort());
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
            ListenPort& port = *slots[nSlot];
            if (port.clients.empty()) {
                continue;
            }
            if (port.nRound != nRound) {
                port.nRound = nRound;
                port.nRoundLines = 0;
                touched.push_back(&port);
            }
            ++port.nRoundLines;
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
    port.stats.nLines.fetch_add(port.nRoundLines * port.clients.size(), std::memory_order_relaxed);
    for (auto next = port.clients.begin(); next != port.clients.end();) {
        const ClientPtr client = *next++;
        if (!client->IsWaiting() && !Flush(port, client)) {
            continue;
        }
        if (port.feed.Pending(client->Cursor()) > kMaxPendingBytes) {
            port.stats.nDropped.fetch_add(1, std::memory_order_relaxed);
            Drop(port, client, logtext::kClientWriteFailed);
        }
    }
    ReleaseWrittenByAll(port);
}

// Writes what the client has pending; when the socket is full, waits for room. Returns false when
// the client failed and was dropped.
bool CTCPServer::Impl::Flush(ListenPort& port, const ClientPtr& client)
{
    const std::uint64_t nBefore = client->Cursor().nWritten;
    if (client->IsTls()) {
        client->WriteSecure(port.feed, [this, pPort = port.shared_from_this(), client,
                                        nBefore](const boost::system::error_code& error) {
            pPort->stats.nBytes.fetch_add(client->Cursor().nWritten - nBefore, std::memory_order_relaxed);
            HandleWritable(*pPort, client, error);
        });
        return true;
    }
    const CClientConnection::FlushResult result = client->Flush(port.feed);
    port.stats.nBytes.fetch_add(client->Cursor().nWritten - nBefore, std::memory_order_relaxed);
    switch (result) {
    case CClientConnection::FlushResult::Written:
        return true;
    case CClientConnection::FlushResult::Blocked:
        client->WaitForRoom([this, pPort = port.shared_from_this(), client](const boost::system::error_code& error) {
            HandleWritable(*pPort, client, error);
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
    client->Close();
    if (port.clients.erase(client) != 0) {
        port.stats.nClients.fetch_sub(1, std::memory_order_relaxed);
    }
    // Logged once counted, so that whoever reads the line finds the counters agree.
    PostLog(pLogWnd, format, client->PeerAddress().c_str(), client->PeerPort());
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

void CTCPServer::Impl::Drain(std::chrono::steady_clock::time_point deadline, std::function<void()> done)
{
    if (AllWritten() || std::chrono::steady_clock::now() >= deadline) {
        done();
        return;
    }
    drain.expires_after(kDrainCheck);
    drain.async_wait([this, deadline, done = std::move(done)](const boost::system::error_code& error) mutable {
        if (error) {
            done();
        } else {
            Drain(deadline, std::move(done));
        }
    });
}

bool CTCPServer::Impl::AllWritten() const
{
    for (const auto& [nPort, port] : ports) {
        for (const ClientPtr& client : port->clients) {
            if (port->feed.Pending(client->Cursor()) != 0) {
                return false;
            }
        }
    }
    return true;
}

void CTCPServer::Impl::CloseAll()
{
    for (const auto& [nPort, port] : ports) {
        ClosePort(*port, true);
    }
    ports.clear();
    slots.clear();
    refusalReport.cancel();
    heartbeat.cancel();
    drain.cancel();
}

// Shows that the network thread still runs its handlers: a stuck thread stops the stamps.
void CTCPServer::Impl::Beat()
{
    stats.nHeartbeat = SteadyNanos();
    heartbeat.expires_after(CServerStats::kHeartbeatPeriod);
    heartbeat.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            Beat();
        }
    });
}

std::vector<ClientFigures> CTCPServer::Impl::Census() const
{
    std::vector<ClientFigures> figures;
    for (const auto& [nPort, port] : ports) {
        for (const ClientPtr& client : port->clients) {
            figures.push_back({nPort, client->PeerAddress(), client->PeerPort(), client->ConnectedAt(),
                               client->BytesSent(), port->feed.Pending(client->Cursor())});
        }
    }
    return figures;
}
