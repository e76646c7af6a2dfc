#include "server/TlsSession.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>

namespace {

// A record's worth of plain text: the most one record carries.
constexpr std::size_t kRecordBytes = 16u << 10;

// What OpenSSL's queue says went wrong, in the error codes Asio's own TLS streams give.
boost::system::error_code LastError(int nResult)
{
    if (const unsigned long nError = ERR_get_error(); nError != 0) {
        return {static_cast<int>(nError), boost::asio::error::get_ssl_category()};
    }
    if (nResult < 0 && errno != 0) {
        return {errno, boost::system::system_category()};
    }
    return boost::asio::error::eof;
}

} // namespace

CTlsSession::CTlsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> pContext)
    : m_pContext(std::move(pContext)),
      m_socket(std::move(socket)),
      m_pSsl(SSL_new(m_pContext->native_handle()), SSL_free),
      m_pPeerCertificate(nullptr, X509_free),
      m_deadline(m_socket.get_executor())
{
    boost::system::error_code ignored;
    // OpenSSL reads and writes the socket itself, and must never wait there.
    m_socket.non_blocking(true, ignored);
    // A write that ends in a part of a segment would otherwise wait for the acknowledgement of
    // the one before.
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    if (m_pSsl) {
        // A Windows socket is a handle that OpenSSL takes as an int, as its own socket calls do.
        SSL_set_fd(m_pSsl.get(), static_cast<int>(m_socket.native_handle()));
        SSL_set_accept_state(m_pSsl.get());
        // A write that stopped at a full socket is handed again from where it stopped, in another
        // buffer; buffers are held only while a record is on its way.
        SSL_set_mode(m_pSsl.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    }
}

CTlsSession::~CTlsSession() = default;

void CTlsSession::HandshakeStep()
{
    if (m_bClosed || m_bTimedOut || !m_pSsl) {
        // The socket is closed: OpenSSL must not be let near its descriptor again.
        EndHandshake(boost::asio::error::operation_aborted);
        return;
    }
    ERR_clear_error();
    errno = 0;
    const int nResult = SSL_accept(m_pSsl.get());
    if (nResult == 1) {
        EndHandshake({});
        return;
    }
    switch (SSL_get_error(m_pSsl.get(), nResult)) {
    case SSL_ERROR_WANT_READ:
        AwaitHandshake(boost::asio::socket_base::wait_read);
        return;
    case SSL_ERROR_WANT_WRITE:
        AwaitHandshake(boost::asio::socket_base::wait_write);
        return;
    default:
        EndHandshake(LastError(nResult));
        return;
    }
}

void CTlsSession::AwaitHandshake(boost::asio::socket_base::wait_type what)
{
    m_socket.async_wait(what, [self = shared_from_this()](const boost::system::error_code& error) {
        if (error) {
            self->EndHandshake(error);
        } else {
            self->HandshakeStep();
        }
    });
}

void CTlsSession::EndHandshake(const boost::system::error_code& error)
{
    // Taken out first: the handler may close the session, which lets go of it.
    auto onEnd = std::move(m_onHandshakeEnd);
    m_onHandshakeEnd = nullptr;
    if (onEnd) {
        onEnd(error);
    }
}

void CTlsSession::Secure()
{
    m_pPeerCertificate.reset(SSL_get1_peer_certificate(m_pSsl.get()));
    // The handshake's buffers are not needed until the client's next record.
    SSL_free_buffers(m_pSsl.get());
}

CTlsSession::Progress CTlsSession::Write(std::span<const boost::asio::const_buffer> pieces, std::string& staging,
                                         std::size_t& nWritten)
{
    nWritten = 0;
    std::size_t nPiece = 0;
    std::size_t nOffset = 0;
    while (nPiece < pieces.size()) {
        if (m_bShut.load(std::memory_order_relaxed)) {
            return Progress::Failed;
        }
        const char* pData = static_cast<const char*>(pieces[nPiece].data()) + nOffset;
        std::size_t nSize = pieces[nPiece].size() - nOffset;
        if (nSize < kRecordBytes) {
            // Depends only on the bytes from here on: a write handed again after Blocked hands
            // OpenSSL the record it holds, or more.
            staging.clear();
            for (std::size_t n = nPiece, nFrom = nOffset; n < pieces.size() && staging.size() < kRecordBytes;
                 ++n, nFrom = 0) {
                const std::size_t nTake = std::min(kRecordBytes - staging.size(), pieces[n].size() - nFrom);
                staging.append(static_cast<const char*>(pieces[n].data()) + nFrom, nTake);
            }
            pData = staging.data();
            nSize = staging.size();
        }
        ERR_clear_error();
        errno = 0;
        const int nResult = SSL_write(m_pSsl.get(), pData, static_cast<int>(std::min<std::size_t>(nSize, INT32_MAX)));
        if (nResult <= 0) {
            return SSL_get_error(m_pSsl.get(), nResult) == SSL_ERROR_WANT_WRITE ? Progress::Blocked : Progress::Failed;
        }
        nWritten += static_cast<std::size_t>(nResult);
        for (std::size_t nLeft = static_cast<std::size_t>(nResult); nLeft > 0;) {
            const std::size_t nTake = std::min(nLeft, pieces[nPiece].size() - nOffset);
            nLeft -= nTake;
            nOffset += nTake;
            if (nOffset == pieces[nPiece].size()) {
                ++nPiece;
                nOffset = 0;
            }
        }
    }
    return Progress::Written;
}

CTlsSession::Received CTlsSession::Read(boost::asio::mutable_buffer area)
{
    if (m_bShut.load(std::memory_order_relaxed)) {
        return Received::Gone;
    }
    ERR_clear_error();
    const int nResult = SSL_read(m_pSsl.get(), area.data(), static_cast<int>(area.size()));
    if (nResult > 0) {
        return Received::Data;
    }
    switch (SSL_get_error(m_pSsl.get(), nResult)) {
    case SSL_ERROR_WANT_READ:
        return Received::Nothing;
    case SSL_ERROR_WANT_WRITE:
        return Received::NothingUntilRoom;
    default:
        return Received::Gone;
    }
}

void CTlsSession::ShutDown()
{
    m_bShut.store(true, std::memory_order_relaxed);
    m_deadline.cancel();
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
    m_socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
}

void CTlsSession::Close()
{
    m_bClosed = true;
    m_bShut.store(true, std::memory_order_relaxed);
    m_onHandshakeEnd = nullptr;
    m_deadline.cancel();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

CTlsSession::Outcome CTlsSession::Judge(const boost::system::error_code& error) const
{
    if (m_bTimedOut) {
        return Outcome::TimedOut;
    }
    if (!error) {
        return Outcome::Secured;
    }
    if (error.category() == boost::asio::error::get_ssl_category()) {
        switch (ERR_GET_REASON(static_cast<unsigned long>(error.value()))) {
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
            return Outcome::Refused;
        default:
            break;
        }
    }
    return Outcome::Failed;
}

std::string CTlsSession::Reason(const boost::system::error_code& error) const
{
    if (const long nVerify = m_pSsl ? SSL_get_verify_result(m_pSsl.get()) : X509_V_OK; error && nVerify != X509_V_OK) {
        return X509_verify_cert_error_string(nVerify);
    }
    return error.message();
}

std::optional<std::chrono::seconds> CTlsSession::CertificateTimeLeft() const
{
    int nDays = 0;
    int nSeconds = 0;
    if (!m_pPeerCertificate ||
        ASN1_TIME_diff(&nDays, &nSeconds, nullptr, X509_get0_notAfter(m_pPeerCertificate.get())) != 1) {
        return std::nullopt;
    }
    return std::chrono::days(nDays) + std::chrono::seconds(nSeconds);
}
