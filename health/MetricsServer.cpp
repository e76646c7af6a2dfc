/*
 * Accepts HTTP connections on one thread and answers a request with a page chosen by its path, or
 * with an error status. Start opens the listener, queues the first accept and only then starts the
 * thread that runs the io_context; from there the accept, read, write and timer callbacks run on
 * that thread, so the connection counts need no lock. A socket taken on goes to an object that its
 * own pending callbacks keep alive: when the last one ends without starting another, the object
 * goes, the socket closes and its count drops.
 */
#include "health/MetricsServer.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "server/SocketOps.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scrape is one short request: anything larger or slower is not one.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024;
constexpr auto kTimeout = std::chrono::seconds(5);
// Connections served at once; more are closed at once.
constexpr int kMaxSessions = 8;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Refused clients are answered apart from those served, so that they never take their places:
// this many at once, each for a moment only, reading no more than a request may hold.
constexpr int kMaxRefusals = 64;
constexpr auto kRefusalLinger = std::chrono::seconds(1);
constexpr std::size_t kRefusalDrainLimit = kHeaderLimit + kBodyLimit;
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n"
                                        "Cache-Control: no-store\r\n"
                                        "X-Content-Type-Options: nosniff\r\n"
                                        "Connection: close\r\n"
                                        "Content-Length: 0\r\n\r\n";

// "address:port", the address of an IPv6 in brackets.
std::optional<tcp::endpoint> ParseListen(const std::string& listen)
{
    // The last colon splits off the port, since an IPv6 address has colons of its own:
    // "[::1]:9187" gives the host "[::1]", stripped to "::1" below, and the port "9187".
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon + 1 == listen.size()) {
        return std::nullopt;
    }
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string portText = listen.substr(colon + 1);
    // Digits only and at most five of them, so std::stoi can neither throw nor overflow; 70000
    // gets through here and is turned down by the range test below.
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) {
        return std::nullopt;
    }
    const int nPort = std::stoi(portText);
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (error || nPort > 65535) {
        return std::nullopt;
    }
    return tcp::endpoint(address, static_cast<unsigned short>(nPort));
}

// One served connection: reads a request, writes one response, closes. It must be owned by a
// shared_ptr before Run, because the callbacks hold shared_from_this; the pages and the counter
// are references and have to outlive it.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const HttpPages& pages, int& nSessions)
        : m_stream(std::move(socket)), m_pages(pages), m_nSessions(nSessions)
    {
        ++m_nSessions;
        m_parser.header_limit(kHeaderLimit);
        m_parser.body_limit(kBodyLimit);
    }
    ~Session() { --m_nSessions; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Run()
    {
        // Covers the whole read of the request, not each piece of it, so a client that trickles
        // bytes is cut off after five seconds too.
        m_stream.expires_after(kTimeout);
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                             // On an error, such as a timeout or a request over the limits,
                             // nothing is answered: self is the last reference, and letting it go
                             // closes the socket.
                             if (!error) {
                                 self->Answer();
                             }
                         });
    }

private:
    void Answer()
    {
        const http::request<http::string_body>& request = m_parser.get();
        const std::string_view target(request.target().data(), request.target().size());
        m_response.version(request.version());
        m_response.keep_alive(false);
        m_response.set(http::field::cache_control, "no-store");
        m_response.set("X-Content-Type-Options", "nosniff");
        // The query is cut off before the lookup: "/metrics?x=1" finds "/metrics". Without a '?'
        // find gives npos and substr keeps the whole target.
        const auto page = m_pages.find(target.substr(0, target.find('?')));
        // The method is tested first, so a POST or HEAD to an unknown path gets 405, not 404.
        if (request.method() != http::verb::get) {
            m_response.result(http::status::method_not_allowed);
            m_response.set(http::field::allow, "GET");
        } else if (page == m_pages.end()) {
            m_response.result(http::status::not_found);
        } else {
            m_response.result(http::status::ok);
            m_response.set(http::field::content_type, page->second.contentType);
            for (const auto& [name, value] : page->second.headers) {
                m_response.set(name, value);
            }
            // Renders on the endpoint's thread, so other connections wait while it runs.
            m_response.body() = page->second.render();
        }
        // Sets Content-Length from the body, so it has to follow the last change to the body.
        m_response.prepare_payload();
        m_stream.expires_after(kTimeout);
        http::async_write(m_stream, m_response,
                          [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    http::response<http::string_body> m_response;
    const HttpPages& m_pages;
    int& m_nSessions;
};

// A client outside the allow list: told 403 at once, before (or while) it sends its request. What
// it still sends is read and dropped for a moment, so that closing on unread bytes does not reset
// the connection before the client has read its answer.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(tcp::socket socket, int& nRefusals) : m_stream(std::move(socket)), m_nRefusals(nRefusals)
    {
        ++m_nRefusals;
    }
    ~Refusal() { --m_nRefusals; }
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;

    void Run()
    {
        // Set once for the write and the reads of Drain together, so a client that keeps sending
        // cannot stretch its stay past one second.
        m_stream.expires_after(kRefusalLinger);
        asio::async_write(m_stream, asio::buffer(kForbidden),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              if (!error) {
                                  boost::system::error_code ignored;
                                  self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  self->Drain();
                              }
                          });
    }

private:
    void Drain()
    {
        auto onRead = [self = shared_from_this()](const boost::system::error_code& error, std::size_t nRead) {
            self->m_nDrained += nRead;
            // An error here includes the client's end of stream and the deadline. Not reading
            // again drops the last reference, which closes the socket.
            if (!error && self->m_nDrained < kRefusalDrainLimit) {
                self->Drain();
            }
        };
        m_stream.async_read_some(asio::buffer(m_discard), std::move(onRead));
    }

    boost::beast::tcp_stream m_stream;
    std::array<char, 512> m_discard{};
    std::size_t m_nDrained = 0;
    int& m_nRefusals;
};

} // namespace

struct CMetricsServer::Impl {
    Impl(ILogChannel* pLog, HttpPages served, CAllowList clients,
         std::function<std::chrono::steady_clock::time_point()> onTick)
        : pLogWnd(pLog), pages(std::move(served)), allow(std::move(clients)), tick(std::move(onTick))
    {
    }
    ~Impl()
    {
        // Stopping makes run return without waiting for open connections; the join must come
        // before the members go, because the thread uses them. The thread is not joinable when
        // Start failed or was not called.
        io.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }

    void Accept();
    void Tick();

    ILogChannel* pLogWnd;
    // Before the io_context: sessions that it releases when it goes still refer to these.
    HttpPages pages;
    CAllowList allow;
    std::function<std::chrono::steady_clock::time_point()> tick;
    int nSessions = 0;  // endpoint thread only
    int nRefusals = 0;  // endpoint thread only
    // The listener, the timer and the sessions are bound to it.
    asio::io_context io{1};
    std::optional<tcp::acceptor> listener;
    asio::steady_timer retry{io};
    asio::steady_timer ticker{io};
    std::thread thread;
};

CMetricsServer::CMetricsServer(ILogChannel* pLogWnd, HttpPages pages, CAllowList allow,
                               std::function<std::chrono::steady_clock::time_point()> tick)
    : m_pImpl(std::make_unique<Impl>(pLogWnd, std::move(pages), std::move(allow), std::move(tick)))
{
}

CMetricsServer::~CMetricsServer() = default;

bool CMetricsServer::Start(const std::string& listen)
{
    Impl& impl = *m_pImpl;
    const std::optional<tcp::endpoint> endpoint = ParseListen(listen);
    if (!endpoint) {
        PostLog(impl.pLogWnd, logtext::kStatusListenFailed, listen.c_str(), "not an address:port");
        return false;
    }
    try {
        impl.listener.emplace(impl.io, endpoint->protocol());
        boost::system::error_code error;
        SetListenerAddressUse(*impl.listener, error);
        if (error) {
            throw boost::system::system_error(error);
        }
        impl.listener->bind(*endpoint);
        impl.listener->listen();
    } catch (const std::exception& e) {
        impl.listener.reset();
        PostLog(impl.pLogWnd, logtext::kStatusListenFailed, listen.c_str(), e.what());
        return false;
    }
    // Queued before the thread starts: run returns at once when the io_context has no work.
    impl.Accept();
    if (impl.tick) {
        // Posted rather than called, so that the first tick runs on the endpoint's thread as the
        // later ones do.
        asio::post(impl.io, [&impl] { impl.Tick(); });
    }
    impl.thread = std::thread([&io = impl.io] { io.run(); });
    PostLog(impl.pLogWnd, logtext::kStatusListening, listen.c_str());
    return true;
}

void CMetricsServer::Impl::Accept()
{
    listener->async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error) {
            // Out of descriptors or memory: try again shortly rather than spin.
            retry.expires_after(kAcceptPause);
            retry.async_wait([this](const boost::system::error_code& waitError) {
                if (!waitError) {
                    Accept();
                }
            });
            return;
        }
        boost::system::error_code peerError;
        // This can fail when the client has already gone; with no address to check, the connection
        // is treated as refused.
        const tcp::endpoint peer = socket.remote_endpoint(peerError);
        if (peerError || !allow.Allows(peer.address())) {
            // Above either limit the socket stays in this callback and is closed when it returns.
            if (nRefusals < kMaxRefusals) {
                std::make_shared<Refusal>(std::move(socket), nRefusals)->Run();
            }
        } else if (nSessions < kMaxSessions) {
            std::make_shared<Session>(std::move(socket), pages, nSessions)->Run();
        }
        // One accept is pending at a time; each callback queues the next, here or through the
        // retry timer, or the endpoint would stop taking connections.
        Accept();
    });
}

void CMetricsServer::Impl::Tick()
{
    // tick does its work and returns the time of its next call; a time already past completes the
    // wait at once, so the time must move forward or the loop spins.
    ticker.expires_at(tick());
    ticker.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            Tick();
        }
    });
}
