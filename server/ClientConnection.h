#pragma once
// One accepted client, a session that keeps its own rules: its socket (or, on a TLS route, its
// TLS session and the worker that encrypts for it), the address it connected from, how far it has
// written its port's feed, whether a write waits for room (or, over TLS, is with its worker), and
// whether it has been dropped. Completions that arrive after the drop do nothing. Used on the
// network thread only; over TLS its worker runs the session's writes and reads, one at a time,
// on what the network thread handed it. The handlers given to it must hold a reference to it:
// they keep it alive while its operations are pending.

#include "server/PortFeed.h"
#include "server/TlsSession.h"
#include "server/TlsWorkers.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CClientConnection : public std::enable_shared_from_this<CClientConnection> {
public:
    enum class FlushResult {
        Written,  // everything pending went out
        Blocked,  // the socket takes no more for now
        Failed,   // the connection failed
    };

    // nPortWaiting: the port's count of its clients that wait for room, kept by this session.
    CClientConnection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                      const FeedCursor& start, std::size_t& nPortWaiting);
    // A client whose TLS handshake has finished, encrypted for by `worker`.
    CClientConnection(std::shared_ptr<CTlsSession> pTls, TlsWorker& worker,
                      const boost::asio::ip::tcp::endpoint& peer, const FeedCursor& start,
                      std::size_t& nPortWaiting);

    // The address and port the client connected from, noted at accept (a departed peer can no
    // longer be asked).
    std::string PeerAddress() const { return m_peerAddress.to_string(); }
    const boost::asio::ip::address& PeerIp() const { return m_peerAddress; }
    int PeerPort() const { return m_nPeerPort; }

    const FeedCursor& Cursor() const { return m_cursor; }
    // For the status page: when it connected (seconds since the epoch), what it has written since.
    std::int64_t ConnectedAt() const { return m_nConnectedAt; }
    std::uint64_t BytesSent() const { return m_cursor.nWritten - m_nStartWritten; }
    // A write waits for room: the client is behind.
    bool IsWaiting() const { return m_bWaiting; }
    bool IsTls() const { return m_pTls != nullptr; }

    // Watches for the client's departure, receiving into `area` (over TLS: its worker's) whatever
    // it sends and ignoring it. onGone() runs when the peer closed or failed before sending
    // anything; once it has sent something, its departure shows only when a write to it fails.
    template <typename Handler>
    void WatchForDeparture(boost::asio::mutable_buffer area, Handler onGone);

    // Writes what is pending in `feed` until it is all out or the socket would block.
    FlushResult Flush(const CPortFeed& feed);

    // TLS: hands the oldest pending bytes (at most kTlsChunk, the feed's own blocks, shared) to
    // the worker; the client counts as waiting until they are out, then its cursor moves on and
    // onWritten(error) runs unless the client was dropped. When the socket was full, onWritten
    // runs once it has room for the rest. Returns false when nothing is pending.
    template <typename Handler>
    bool WriteSecure(const CPortFeed& feed, Handler onWritten);

    // Waits until the socket takes more, then runs onRoom(error) unless the client was dropped.
    template <typename Handler>
    void WaitForRoom(Handler onRoom);

    // Ends the session: closing cancels its pending receive and wait (a client that stopped
    // reading would otherwise keep its descriptor until it sent something). A TLS session that
    // its worker still uses is shut at once and closed when the worker is done with it, unless
    // bWorkersStopped.
    void Close(bool bWorkersStopped = false);

    // What one TLS hand-over takes at most: a few full records, and a bound on what a worker
    // spends on one client before the next one's turn.
    static constexpr std::size_t kTlsChunk = 128u << 10;

private:
    void SetWaiting(bool bWaiting);
    boost::asio::ip::tcp::socket& Socket() { return m_pTls ? m_pTls->GetStream() : m_socket; }
    // TLS: the departure watch: once the socket is ready for `what` (a read, or the room that the
    // answer of a read waits for), the worker reads. Reads run only while no write is with the
    // worker or waits for room: OpenSSL takes back a write that stopped at a full socket only as
    // the next write.
    void WatchSecure(boost::asio::socket_base::wait_type what);
    void ReadWhenIdle();
    void ReadSecure();
    void Depart();
    // A worker's operation has come back; the last one closes a dropped client's session.
    void EndJob();
    // TLS: how the write handed to the worker ended.
    void EndWrite(const CPortFeed& feed, CTlsSession::Progress progress, std::size_t nWritten,
                  std::function<void(const boost::system::error_code&)> onWritten);

    boost::asio::ip::tcp::socket m_socket;  // unused (never opened) for a TLS client
    const boost::asio::any_io_executor m_network;  // where the worker's results go
    std::shared_ptr<CTlsSession> m_pTls;
    TlsWorker* m_pWorker = nullptr;
    boost::asio::ip::address m_peerAddress;  // IPv4 clients of dual-stack sockets as IPv4
    unsigned short m_nPeerPort;
    bool m_bWaiting = false;
    bool m_bDropped = false;
    bool m_bReadWanted = false;  // TLS: the client sent something while a write was out
    int m_nJobs = 0;             // TLS: operations with the worker
    FeedCursor m_cursor;
    // After m_cursor, which the constructors set first.
    const std::uint64_t m_nStartWritten = m_cursor.nWritten;
    const std::int64_t m_nConnectedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::size_t& m_nPortWaiting;
    // TLS: the write with the worker, and the blocks it reads, held until it is back.
    std::vector<boost::asio::const_buffer> m_pieces;
    std::vector<CPortFeed::Block> m_held;
    std::function<void()> m_onGone;  // TLS: while the departure is watched
};

template <typename Handler>
void CClientConnection::WatchForDeparture(boost::asio::mutable_buffer area, Handler onGone)
{
    if (m_pTls) {
        m_onGone = std::move(onGone);
        WatchSecure(boost::asio::socket_base::wait_read);
        return;
    }
    m_socket.async_receive(area, [this, onGone = std::move(onGone)](const boost::system::error_code& error,
                                                                   std::size_t) mutable {
        if (error && !m_bDropped) {
            onGone();
        }
    });
}

template <typename Handler>
void CClientConnection::WaitForRoom(Handler onRoom)
{
    SetWaiting(true);
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                        [this, onRoom = std::move(onRoom)](const boost::system::error_code& error) mutable {
                            if (m_bDropped) {
                                return;
                            }
                            SetWaiting(false);
                            onRoom(error);
                        });
}

template <typename Handler>
bool CClientConnection::WriteSecure(const CPortFeed& feed, Handler onWritten)
{
    m_pieces.clear();
    m_held.clear();
    feed.Share(m_cursor, kTlsChunk, m_pieces, m_held);
    if (m_pieces.empty()) {
        return false;
    }
    SetWaiting(true);
    ++m_nJobs;
    // Until it is back the network thread leaves the pieces, the blocks and the session alone.
    boost::asio::post(m_pWorker->io, [this, &feed, onWritten = std::move(onWritten)]() mutable {
        std::size_t nWritten = 0;
        const CTlsSession::Progress progress = m_pTls->Write(m_pieces, m_pWorker->staging, nWritten);
        boost::asio::post(m_network, [this, &feed, progress, nWritten,
                                                    onWritten = std::move(onWritten)]() mutable {
            EndWrite(feed, progress, nWritten, std::move(onWritten));
        });
    });
    return true;
}
