#include "server/ClientConnection.h"

#include "server/AddressList.h"
#include "server/SocketOps.h"

#include <boost/asio/error.hpp>

#include <array>
#include <utility>

CClientConnection::CClientConnection(boost::asio::ip::tcp::socket socket,
                                     const boost::asio::ip::tcp::endpoint& peer, const FeedCursor& start,
                                     std::size_t& nPortWaiting)
    : m_socket(std::move(socket)),
      m_network(m_socket.get_executor()),
      m_peerAddress(Unmapped(peer.address())),
      m_nPeerPort(peer.port()),
      m_cursor(start),
      m_nPortWaiting(nPortWaiting)
{
    // Flush writes straight to the socket and must never wait for room there.
    boost::system::error_code ignored;
    m_socket.non_blocking(true, ignored);
}

CClientConnection::CClientConnection(std::shared_ptr<CTlsSession> pTls, TlsWorker& worker,
                                     const boost::asio::ip::tcp::endpoint& peer, const FeedCursor& start,
                                     std::size_t& nPortWaiting)
    : m_socket(pTls->GetStream().get_executor()),
      m_network(m_socket.get_executor()),
      m_pTls(std::move(pTls)),
      m_pWorker(&worker),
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

void CClientConnection::Close(bool bWorkersStopped)
{
    if (m_bWaiting) {
        SetWaiting(false);
    }
    m_bDropped = true;
    m_onGone = nullptr;
    if (m_pTls && (m_nJobs == 0 || bWorkersStopped)) {
        m_pTls->Close();
    } else if (m_pTls) {
        m_pTls->ShutDown();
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
        // A write may take only part of the buffers; the next Gather resumes from the advanced
        // cursor.
        feed.Advance(m_cursor, nWritten);
    }
}

void CClientConnection::EndJob()
{
    if (--m_nJobs == 0 && m_bDropped) {
        m_pieces.clear();
        m_held.clear();
        m_pTls->Close();
    }
}

void CClientConnection::EndWrite(const CPortFeed& feed, CTlsSession::Progress progress, std::size_t nWritten,
                                 std::function<void(const boost::system::error_code&)> onWritten)
{
    EndJob();
    if (m_bDropped) {
        return;
    }
    // The blocks go back to the feed's keeping here, on the network thread.
    m_pieces.clear();
    m_held.clear();
    feed.Advance(m_cursor, nWritten);
    switch (progress) {
    case CTlsSession::Progress::Written:
        SetWaiting(false);
        if (m_bReadWanted) {
            ReadSecure();
        }
        onWritten({});
        return;
    case CTlsSession::Progress::Blocked:
        m_pTls->GetStream().async_wait(
            boost::asio::ip::tcp::socket::wait_write,
            [this, onWritten = std::move(onWritten)](const boost::system::error_code& error) mutable {
                if (m_bDropped) {
                    return;
                }
                SetWaiting(false);
                onWritten(error);
            });
        return;
    case CTlsSession::Progress::Failed:
        SetWaiting(false);
        onWritten(boost::asio::error::broken_pipe);
        return;
    }
}

void CClientConnection::WatchSecure(boost::asio::socket_base::wait_type what)
{
    m_pTls->GetStream().async_wait(what,
                                   [self = shared_from_this()](const boost::system::error_code& error) {
                                       if (self->m_bDropped) {
                                           return;
                                       }
                                       if (error) {
                                           self->Depart();
                                       } else {
                                           self->ReadWhenIdle();
                                       }
                                   });
}

void CClientConnection::ReadWhenIdle()
{
    if (m_bWaiting) {
        m_bReadWanted = true;
    } else {
        ReadSecure();
    }
}

void CClientConnection::ReadSecure()
{
    m_bReadWanted = false;
    ++m_nJobs;
    boost::asio::post(m_pWorker->io, [self = shared_from_this()] {
        const CTlsSession::Received received =
            self->m_pTls->Read(boost::asio::buffer(self->m_pWorker->receiveArea));
        boost::asio::post(self->m_network, [self, received] {
            self->EndJob();
            if (self->m_bDropped) {
                return;
            }
            switch (received) {
            case CTlsSession::Received::Data:
                self->m_onGone = nullptr;  // no longer watched
                return;
            case CTlsSession::Received::Nothing:
                self->WatchSecure(boost::asio::socket_base::wait_read);
                return;
            case CTlsSession::Received::NothingUntilRoom:
                self->WatchSecure(boost::asio::socket_base::wait_write);
                return;
            case CTlsSession::Received::Gone:
                self->Depart();
                return;
            }
        });
    });
}

void CClientConnection::Depart()
{
    // Taken out first: dropping the client lets go of it.
    auto onGone = std::move(m_onGone);
    m_onGone = nullptr;
    if (onGone) {
        onGone();
    }
}
