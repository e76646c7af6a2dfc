#include "server/ClientConnection.h"

#include "server/AddressList.h"
#include "server/SocketOps.h"

#include <array>
#include <utility>

CClientConnection::CClientConnection(boost::asio::ip::tcp::socket socket,
                                     const boost::asio::ip::tcp::endpoint& peer, const FeedCursor& start,
                                     std::size_t& nPortWaiting)
    : m_socket(std::move(socket)),
      m_peerAddress(Unmapped(peer.address())),
      m_nPeerPort(peer.port()),
      m_cursor(start),
      m_nPortWaiting(nPortWaiting)
{
    // Flush writes straight to the socket and must never wait for room there.
    boost::system::error_code ignored;
    m_socket.non_blocking(true, ignored);
}

CClientConnection::CClientConnection(std::shared_ptr<CTlsSession> pTls, const boost::asio::ip::tcp::endpoint& peer,
                                     const FeedCursor& start, std::size_t& nPortWaiting)
    : m_socket(pTls->GetStream().get_executor()),
      m_pTls(std::move(pTls)),
      m_peerAddress(Unmapped(peer.address())),
      m_nPeerPort(peer.port()),
      m_cursor(start),
      m_nPortWaiting(nPortWaiting)
{
}

void CClientConnection::SetWaiting(bool bWaiting)
{
    m_bWaiting = bWaiting;
    if (bWaiting) {
        ++m_nPortWaiting;
    } else {
        --m_nPortWaiting;
    }
}

void CClientConnection::Close()
{
    if (m_bWaiting) {
        SetWaiting(false);
    }
    m_bDropped = true;
    if (m_pTls) {
        m_pTls->Close();
    }
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

CClientConnection::FlushResult CClientConnection::Flush(const CPortFeed& feed)
{
    std::array<boost::asio::const_buffer, kMaxGatherBuffers> buffers;
    for (;;) {
        const std::size_t nCount = feed.Gather(m_cursor, buffers);
        if (nCount == 0) {
            return FlushResult::Written;
        }
        boost::system::error_code error;
        const std::size_t nWritten =
            WriteSome(m_socket.native_handle(), std::span(buffers.data(), nCount), error);
        if (error == boost::asio::error::would_block) {
            return FlushResult::Blocked;
        }
        if (error) {
            return FlushResult::Failed;
        }
        feed.Advance(m_cursor, nWritten);
    }
}
