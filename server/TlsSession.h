#pragma once
// One accepted connection on a TLS route: its stream, and its handshake, which must finish within
// a time limit. After the handshake the client's connection writes and reads through it; what it
// writes leaves the socket when it flushes; and the end of the client's certificate is watched.

#include "server/GatheringSocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class CTlsSession : public std::enable_shared_from_this<CTlsSession> {
public:
    using Stream = boost::asio::ssl::stream<CGatheringSocket>;

    enum class Outcome {
        Secured,   // the handshake finished
        Refused,   // the client brought no certificate, or one the CA did not sign, or revoked or expired
        Failed,    // anything else went wrong (protocol version, not TLS at all, closed)
        TimedOut,  // it did not finish in time
    };

    // The session keeps its context: a reload may give the server another one for new sessions.
    CTlsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> pContext);

    Stream& GetStream() { return m_stream; }
    // The bytes of the write in flight, lines gathered into one buffer: the stream encrypts one
    // buffer at a time, so lines written one by one would each become a record of their own.
    std::string& WriteBuffer() { return m_writeBuffer; }
    // Sends what the stream has written since the last flush; onSent(error) runs when it is out.
    template <typename Handler>
    void Flush(Handler onSent) { m_stream.next_layer().Flush(std::move(onSent)); }

    // Runs the server side of the handshake; onDone(outcome, why) runs once when it ended, unless
    // the session was closed first. The session keeps itself alive until then. A handshake and its
    // time limit that end together have one outcome: whichever completion runs first decides.
    template <typename Handler>
    void Handshake(std::chrono::steady_clock::duration timeout, Handler onDone);

    // After the handshake: runs onExpired() once the client's certificate has expired, unless the
    // session was closed first; never for a client without a certificate.
    template <typename Handler>
    void WatchCertificateExpiry(Handler onExpired);

    // Closes the connection; a pending handshake ends without its handler.
    void Close();

private:
    Outcome Judge(const boost::system::error_code& error) const;
    // What went wrong, in words: the check's own reason when the client's certificate failed it.
    std::string Reason(const boost::system::error_code& error);
    // Seconds from now until the client's certificate ends (at most 0: it has ended), on the wall
    // clock as the check reads it; nullopt without a certificate.
    std::optional<std::chrono::seconds> CertificateTimeLeft();

    // The wall clock may be set while a certificate runs: its end is looked at again this often.
    static constexpr std::chrono::hours kExpiryRecheck{1};

    std::shared_ptr<boost::asio::ssl::context> m_pContext;
    Stream m_stream;
    boost::asio::steady_timer m_deadline;  // the end of the handshake's time, then of the certificate
    std::string m_writeBuffer;
    bool m_bHandshaking = false;
    bool m_bTimedOut = false;
    bool m_bClosed = false;
};

template <typename Handler>
void CTlsSession::Handshake(std::chrono::steady_clock::duration timeout, Handler onDone)
{
    m_bHandshaking = true;
    m_deadline.expires_after(timeout);
    m_deadline.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        // Canceling does not stop a completion already queued: a handshake that finished first
        // keeps its outcome.
        if (!error && self->m_bHandshaking && !self->m_bClosed) {
            self->m_bTimedOut = true;
            boost::system::error_code ignored;
            self->m_stream.lowest_layer().close(ignored);
        }
    });
    m_stream.async_handshake(Stream::server, [self = shared_from_this(), onDone = std::move(onDone)](
                                                 const boost::system::error_code& error) mutable {
        self->m_bHandshaking = false;
        self->m_deadline.cancel();
        const Outcome outcome = self->Judge(error);
        if (outcome == Outcome::Secured) {
            self->m_stream.next_layer().StartGathering();
        }
        if (!self->m_bClosed) {
            onDone(outcome, self->Reason(error));
        }
    });
}

template <typename Handler>
void CTlsSession::WatchCertificateExpiry(Handler onExpired)
{
    const std::optional<std::chrono::seconds> left = CertificateTimeLeft();
    if (!left) {
        return;
    }
    m_deadline.expires_after(std::clamp<std::chrono::steady_clock::duration>(*left, {}, kExpiryRecheck));
    m_deadline.async_wait([self = shared_from_this(), onExpired = std::move(onExpired)](
                              const boost::system::error_code& error) mutable {
        if (error || self->m_bClosed) {
            return;
        }
        if (self->CertificateTimeLeft() > std::chrono::seconds::zero()) {
            self->WatchCertificateExpiry(std::move(onExpired));
            return;
        }
        onExpired();
    });
}
