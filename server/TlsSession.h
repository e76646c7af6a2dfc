#pragma once
// One accepted connection on a TLS route: its socket and the OpenSSL session that runs on it
// directly (no buffers of its own between them), and its handshake, which must finish within a
// time limit. After the handshake its worker (server/TlsWorkers.h) writes and reads through it,
// and the end of the client's certificate is watched.
//
// The session holds no record buffer while it waits: OpenSSL frees its buffers once a write has
// left or a read has been taken (SSL_MODE_RELEASE_BUFFERS), so an idle client costs the session
// object and its socket only.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

using SSL = struct ssl_st;
using X509 = struct x509_st;

class CTlsSession : public std::enable_shared_from_this<CTlsSession> {
public:
    enum class Outcome {
        Secured,   // the handshake finished
        Refused,   // the client brought no certificate, or one the CA did not sign, or revoked or expired
        Failed,    // anything else went wrong (protocol version, not TLS at all, closed)
        TimedOut,  // it did not finish in time
    };

    // What a write on the worker came to.
    enum class Progress {
        Written,   // every byte handed to it went out
        Blocked,   // the socket takes no more for now; the rest has to be handed again, from where it stopped
        Failed,    // the connection failed, or the session was shut
    };

    // What a read on the worker came to.
    enum class Received {
        Data,               // the client sent something
        Nothing,            // only what the protocol itself says (a key update, say): watch on
        NothingUntilRoom,   // the same, and the answer waits for room in the socket
        Gone,               // the client closed or failed
    };

    // The session keeps its context: a reload may give the server another one for new sessions.
    CTlsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> pContext);
    ~CTlsSession();
    CTlsSession(const CTlsSession&) = delete;
    CTlsSession& operator=(const CTlsSession&) = delete;

    boost::asio::ip::tcp::socket& GetStream() { return m_socket; }

    // Network thread: runs the server side of the handshake; onDone(outcome, why) runs once when
    // it ended, unless the session was closed first. The session keeps itself alive until then. A
    // handshake and its time limit that end together have one outcome: whichever completion runs
    // first decides.
    template <typename Handler>
    void Handshake(std::chrono::steady_clock::duration timeout, Handler onDone);

    // Network thread, after the handshake: runs onExpired() once the client's certificate has
    // expired, unless the session was closed first; never for a client without a certificate.
    template <typename Handler>
    void WatchCertificateExpiry(Handler onExpired);

    // The client's worker, one call at a time. Encrypts and sends `pieces` from their start;
    // nWritten: the bytes that went out. Pieces shorter than a record are gathered into `staging`
    // first, so that short lines do not each become a record of their own.
    Progress Write(std::span<const boost::asio::const_buffer> pieces, std::string& staging, std::size_t& nWritten);
    Received Read(boost::asio::mutable_buffer area);

    // Network thread: stops the connection's traffic while a worker may still use the session;
    // its operations fail from now on. Close follows once no worker holds it.
    void ShutDown();
    // Network thread: closes the connection; a pending handshake ends without its handler.
    void Close();

private:
    // One step of the handshake, run again each time the socket is ready for what it waits for.
    void HandshakeStep();
    void AwaitHandshake(boost::asio::socket_base::wait_type what);
    void EndHandshake(const boost::system::error_code& error);
    // Notes the client's certificate and lets go of the handshake's buffers.
    void Secure();
    Outcome Judge(const boost::system::error_code& error) const;
    // What went wrong, in words: the check's own reason when the client's certificate failed it.
    std::string Reason(const boost::system::error_code& error) const;
    // Seconds from now until the client's certificate ends (at most 0: it has ended), on the wall
    // clock as the check reads it; nullopt without a certificate.
    std::optional<std::chrono::seconds> CertificateTimeLeft() const;

    // The wall clock may be set while a certificate runs: its end is looked at again this often.
    static constexpr std::chrono::hours kExpiryRecheck{1};

    std::shared_ptr<boost::asio::ssl::context> m_pContext;
    boost::asio::ip::tcp::socket m_socket;
    std::unique_ptr<SSL, void (*)(SSL*)> m_pSsl;
    std::unique_ptr<X509, void (*)(X509*)> m_pPeerCertificate;  // noted at the handshake's end
    boost::asio::steady_timer m_deadline;  // the end of the handshake's time, then of the certificate
    std::function<void(const boost::system::error_code&)> m_onHandshakeEnd;
    std::atomic<bool> m_bShut{false};  // read by the worker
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
            self->m_socket.close(ignored);
        }
    });
    m_onHandshakeEnd = [this, onDone = std::move(onDone)](const boost::system::error_code& error) mutable {
        m_bHandshaking = false;
        m_deadline.cancel();
        const Outcome outcome = Judge(error);
        if (outcome == Outcome::Secured) {
            Secure();
        }
        if (!m_bClosed) {
            onDone(outcome, Reason(error));
        }
    };
    HandshakeStep();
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
