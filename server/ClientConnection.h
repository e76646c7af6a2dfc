#pragma once
// One accepted client: its socket, the address it connected from, and how far it has written
// its port's feed. Used on the network thread only.

#include "server/PortFeed.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

class CClientConnection {
public:
    enum class FlushResult {
        Written,  // everything pending went out
        Blocked,  // the socket takes no more for now
        Failed,   // the connection failed
    };

    CClientConnection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                      const FeedCursor& start);

    boost::asio::ip::tcp::socket& Socket() { return m_socket; }
    // The address and port the client connected from, noted at accept (a departed peer can no
    // longer be asked).
    std::string PeerAddress() const { return m_peerAddress.to_string(); }
    int PeerPort() const { return m_nPeerPort; }

    const FeedCursor& Cursor() const { return m_cursor; }
    // Writes what is pending in `feed` until it is all out or the socket would block.
    FlushResult Flush(const CPortFeed& feed);

    // A readiness wait is armed: the client is behind and its next write waits for room.
    bool m_bWaiting = false;
    // Removed from its port; completions still in flight find it here and do nothing.
    bool m_bDropped = false;

private:
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::ip::address_v4 m_peerAddress;
    unsigned short m_nPeerPort;
    FeedCursor m_cursor;
};
