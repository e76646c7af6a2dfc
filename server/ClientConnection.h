#pragma once
// One accepted client, a session that keeps its own rules: its socket (or, on a TLS route, its
// TLS session), the address it connected from, how far it has written its port's feed, whether a
// write waits for room (or, over TLS, is in flight), and whether it has been dropped. Completions
// that arrive after the drop do nothing. Used on the network thread only. The handlers given to
// it must hold a reference to it: they keep it alive while its operations are pending.

#include "server/PortFeed.h"
#include "server/TlsSession.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

class CClientConnection {
public:
    enum class FlushResult {
        Written,  // everything pending went out
        Blocked,  // the socket takes no more for now
        Failed,   // the connection failed
    };

    // nPortWaiting: the port's count of its clients that wait for room, kept by this session.
    CClientConnection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                      const FeedCursor& start, std::size_t& nPortWaiting);
    // A client whose TLS handshake has finished.
    CClientConnection(std::shared_ptr<CTlsSession> pTls, const boost::asio::ip::tcp::endpoint& peer,
                      const FeedCursor& start, std::size_t& nPortWaiting);

    // The address and port the client connected from, noted at accept (a departed peer can no
    // longer be asked).
    std::string PeerAddress() const { return m_peerAddress.to_string(); }
    int PeerPort() const { return m_nPeerPort; }

    const FeedCursor& Cursor() const { return m_cursor; }
    // For the status page: when it connected (seconds since the epoch), what it has written since.
    std::int64_t ConnectedAt() const { return m_nConnectedAt; }
    std::uint64_t BytesSent() const { return m_cursor.nWritten - m_nStartWritten; }
    // A write waits for room: the client is behind.
    bool IsWaiting() const { return m_bWaiting; }
    bool IsTls() const { return m_pTls != nullptr; }

    // Watches for the client's departure, receiving into `area` whatever it sends and ignoring
    // it. onGone() runs when the peer closed or failed before sending anything; once it has sent
    // something, its departure shows only when a write to it fails.
    template <typename Handler>
    void WatchForDeparture(boost::asio::mutable_buffer area, Handler onGone);

    // Writes what is pending in `feed` until it is all out or the socket would block.
    FlushResult Flush(const CPortFeed& feed);

    // TLS: starts one write of the oldest pending bytes (copied, at most kTlsChunk); the client
    // counts as waiting until it completes, then its cursor moves on and onWritten(error) runs
    // unless the client was dropped. Returns false when nothing is pending.
    template <typename Handler>
    bool WriteSecure(const CPortFeed& feed, Handler onWritten);

    // Waits until the socket takes more, then runs onRoom(error) unless the client was dropped.
    template <typename Handler>
    void WaitForRoom(Handler onRoom);

    // Ends the session: closing cancels its pending receive and wait (a client that stopped
    // reading would otherwise keep its descriptor until it sent something).
    void Close();

    // What one TLS write takes at most: a few full records, and a bound on each client's copy.
    static constexpr std::size_t kTlsChunk = 64u << 10;

private:
    void SetWaiting(bool bWaiting);

    boost::asio::ip::tcp::socket m_socket;  // unused (never opened) for a TLS client
    std::shared_ptr<CTlsSession> m_pTls;
    boost::asio::ip::address m_peerAddress;  // IPv4 clients of dual-stack sockets as IPv4
    unsigned short m_nPeerPort;
    bool m_bWaiting = false;
    bool m_bDropped = false;
    FeedCursor m_cursor;
    // After m_cursor, which the constructors set first.
    const std::uint64_t m_nStartWritten = m_cursor.nWritten;
    const std::int64_t m_nConnectedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::size_t& m_nPortWaiting;
};

template <typename Handler>
void CClientConnection::WatchForDeparture(boost::asio::mutable_buffer area, Handler onGone)
{
    auto onReceived = [this, onGone = std::move(onGone)](const boost::system::error_code& error,
                                                         std::size_t) mutable {
        if (error && !m_bDropped) {
            onGone();
        }
    };
    if (m_pTls) {
        m_pTls->GetStream().async_read_some(area, std::move(onReceived));
    } else {
        m_socket.async_receive(area, std::move(onReceived));
    }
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
    std::string& chunk = m_pTls->WriteBuffer();
    chunk.clear();
    feed.CopyOut(m_cursor, kTlsChunk, chunk);
    if (chunk.empty()) {
        return false;
    }
    SetWaiting(true);
    boost::asio::async_write(
        m_pTls->GetStream(), boost::asio::buffer(chunk),
        [this, &feed, onWritten = std::move(onWritten)](const boost::system::error_code& error,
                                                        std::size_t nWritten) mutable {
            if (m_bDropped) {
                return;
            }
            if (error) {
                SetWaiting(false);
                onWritten(error);
                return;
            }
            // The chunk's records are gathered; they count as written once they left.
            m_pTls->Flush([this, &feed, nWritten, onWritten = std::move(onWritten)](
                              const boost::system::error_code& error) mutable {
                if (m_bDropped) {
                    return;
                }
                SetWaiting(false);
                if (!error) {
                    feed.Advance(m_cursor, nWritten);
                }
                onWritten(error);
            });
        });
    return true;
}
