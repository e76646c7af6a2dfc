#pragma once
// One accepted client, a session that keeps its own rules: its socket, the address it connected
// from, how far it has written its port's feed, whether a write waits for room, and whether it
// has been dropped. Completions that arrive after the drop do nothing. Used on the network
// thread only. The handlers given to it must hold a reference to it: they keep it alive while
// its operations are pending.

#include "server/PortFeed.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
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

    // The address and port the client connected from, noted at accept (a departed peer can no
    // longer be asked).
    std::string PeerAddress() const { return m_peerAddress.to_string(); }
    int PeerPort() const { return m_nPeerPort; }

    const FeedCursor& Cursor() const { return m_cursor; }
    // A write waits for room: the client is behind.
    bool IsWaiting() const { return m_bWaiting; }

    // Watches for the client's departure, receiving into `area` whatever it sends and ignoring
    // it. onGone() runs when the peer closed or failed before sending anything; once it has sent
    // something, its departure shows only when a write to it fails.
    template <typename Handler>
    void WatchForDeparture(boost::asio::mutable_buffer area, Handler onGone);

    // Writes what is pending in `feed` until it is all out or the socket would block.
    FlushResult Flush(const CPortFeed& feed);

    // Waits until the socket takes more, then runs onRoom(error) unless the client was dropped.
    template <typename Handler>
    void WaitForRoom(Handler onRoom);

    // Ends the session: closing cancels its pending receive and wait (a client that stopped
    // reading would otherwise keep its descriptor until it sent something).
    void Close();

private:
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::ip::address m_peerAddress;  // IPv4 clients of dual-stack sockets as IPv4
    unsigned short m_nPeerPort;
    bool m_bWaiting = false;
    bool m_bDropped = false;
    FeedCursor m_cursor;
    std::size_t& m_nPortWaiting;
};

template <typename Handler>
void CClientConnection::WatchForDeparture(boost::asio::mutable_buffer area, Handler onGone)
{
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
    m_bWaiting = true;
    ++m_nPortWaiting;
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                        [this, onRoom = std::move(onRoom)](const boost::system::error_code& error) mutable {
                            if (m_bDropped) {
                                return;
                            }
                            m_bWaiting = false;
                            --m_nPortWaiting;
                            onRoom(error);
                        });
}
