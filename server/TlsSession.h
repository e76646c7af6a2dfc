#pragma once
// One accepted connection on a TLS route: its stream, and its handshake, which must finish within
// a time limit. After the handshake the client's connection writes and reads through it; what it
// writes leaves the socket when it flushes.

#include "server/GatheringSocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

class CTlsSession : public std::enable_shared_from_this<CTlsSession> {
public:
    using Stream = boost::asio::ssl::stream<CGatheringSocket>;

    enum class Outcome {
        Secured,   // the handshake finished
        Refused,   // the client brought no certificate, or one the CA did not sign
        Failed,    // anything else went wrong (protocol version, not TLS at all, closed)
        TimedOut,  // it did not finish in time
    };

    CTlsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);

    Stream& GetStream() { return m_stream; }
    // The bytes of the write in flight, lines gathered into one buffer: the stream encrypts one
    // buffer at a time, so lines written one by one would each become a record of their own.
    std::string& WriteBuffer() { return m_writeBuffer; }
    // Sends what the stream has written since the last flush; onSent(error) runs when it is out.
    template <typename Handler>
    void Flush(Handler onSent) { m_stream.next_layer().Flush(std::move(onSent)); }

    // Runs the server side of the handshake; onDone(outcome, why) runs when it ended, unless the
    // session was closed first. The session keeps itself alive until then.
    template <typename Handler>
    void Handshake(std::chrono::steady_clock::duration timeout, Handler onDone);

    // Closes the connection; a pending handshake ends without its handler.
    void Close();

private:
    Outcome Judge(const boost::system::error_code& error) const;

    Stream m_stream;
    boost::asio::steady_timer m_deadline;
    std::string m_writeBuffer;
    bool m_bTimedOut = false;
    bool m_bClosed = false;
};

template <typename Handler>
void CTlsSession::Handshake(std::chrono::steady_clock::duration timeout, Handler onDone)
{
    m_deadline.expires_after(timeout);
    m_deadline.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && !self->m_bClosed) {
            self->m_bTimedOut = true;
            boost::system::error_code ignored;
            self->m_stream.lowest_layer().close(ignored);
        }
    });
    m_stream.async_handshake(Stream::server, [self = shared_from_this(), onDone = std::move(onDone)](
                                                 const boost::system::error_code& error) mutable {
        self->m_deadline.cancel();
        if (!error) {
            self->m_stream.next_layer().StartGathering();
        }
        if (!self->m_bClosed) {
            onDone(self->Judge(error), error.message());
        }
    });
}
