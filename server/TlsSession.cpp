#include "server/TlsSession.h"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

CTlsSession::CTlsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> pContext)
    : m_pContext(std::move(pContext)), m_stream(std::move(socket), *m_pContext), m_deadline(m_stream.get_executor())
{
    // A flush that ends in a part of a segment would otherwise wait for the acknowledgement of
    // the one before.
    boost::system::error_code ignored;
    m_stream.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Keeps the record buffers between writes: releasing them costs an allocation per record.
    SSL_clear_mode(m_stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

void CTlsSession::Close()
{
    m_bClosed = true;
    m_deadline.cancel();
    boost::system::error_code ignored;
    m_stream.lowest_layer().close(ignored);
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

std::string CTlsSession::Reason(const boost::system::error_code& error)
{
    if (const long nVerify = SSL_get_verify_result(m_stream.native_handle()); error && nVerify != X509_V_OK) {
        return X509_verify_cert_error_string(nVerify);
    }
    return error.message();
}

std::optional<std::chrono::seconds> CTlsSession::CertificateTimeLeft()
{
    const X509* certificate = SSL_get0_peer_certificate(m_stream.native_handle());
    int nDays = 0;
    int nSeconds = 0;
    if (certificate == nullptr || ASN1_TIME_diff(&nDays, &nSeconds, nullptr, X509_get0_notAfter(certificate)) != 1) {
        return std::nullopt;
    }
    return std::chrono::days(nDays) + std::chrono::seconds(nSeconds);
}
