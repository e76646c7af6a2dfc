/*
 * Builds a small certificate authority on disk as PEM files, and drives a TLS client whose socket
 * never blocks inside OpenSSL. The file helpers and MakeCertificate serve TestCa, which reads its
 * CA certificate and key back from disk for each signature, so those two files must stay in place
 * as long as it issues anything. A TlsClient connects in its constructor, then needs a handshake
 * before it reads. Its timed loops try the OpenSSL call first, and poll the socket only when that
 * call asks for it.
 */
#include "tests/TlsKit.h"

#include "tests/SocketApi.h"
#include "tests/TestKit.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace testkit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using FilePtr = std::unique_ptr<FILE, decltype(&std::fclose)>;

// Never returns null. Callers pass it as a temporary, so the file is flushed and closed at the end
// of the full statement, not right after the PEM call.
FilePtr OpenFile(const fs::path& file, const char* mode)
{
    FilePtr opened(std::fopen(file.string().c_str(), mode), std::fclose);
    if (!opened) {
        throw std::runtime_error("cannot open " + file.string());
    }
    return opened;
}

CertificatePtr ReadCertificate(const fs::path& file)
{
    CertificatePtr certificate(PEM_read_X509(OpenFile(file, "r").get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) {
        throw std::runtime_error("cannot read the certificate " + file.string());
    }
    return certificate;
}

// No passphrase callback is given, because WriteCertificate stores its keys unencrypted.
KeyPtr ReadKey(const fs::path& file)
{
    KeyPtr key(PEM_read_PrivateKey(OpenFile(file, "r").get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("cannot read the key " + file.string());
    }
    return key;
}

// `what` completes the sentence "OpenSSL cannot ...". Calls chained with && in the argument stop
// at the first failure, so the message names the whole group and not the single call.
void Require(bool bDone, const char* what)
{
    if (!bDone) {
        throw std::runtime_error(std::string("OpenSSL cannot ") + what);
    }
}

// Milliseconds to hand to poll, rounded down: 250.7 ms left gives 250. A deadline that has passed
// gives 0, since poll takes a negative timeout as a wait without end.
int Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Fills in and signs a certificate for `subject` with `key`, valid from an hour ago for `lifetime`:
// signed by the issuer given, or by its own key when there is none. Each extension is a name and
// its value in openssl's configuration syntax.
CertificatePtr MakeCertificate(EVP_PKEY* key, const std::string& subject, X509* issuer, EVP_PKEY* issuerKey,
                               std::chrono::seconds lifetime,
                               const std::vector<std::pair<int, std::string>>& extensions)
{
    CertificatePtr certificate(X509_new(), X509_free);
    Require(certificate != nullptr, "make a certificate");
    X509* cert = certificate.get();
    std::random_device random;
    // Versions count from zero, so 2 is X.509 v3, which extensions need. The serial is a 32-bit
    // random value shifted by 31 and mixed with another: it stays below 2^63, so it is never
    // negative. The subject must be set before the issuer name, because a self-signed certificate
    // copies its own.
    Require(X509_set_version(cert, 2) == 1 &&
                ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), (std::int64_t{random()} << 31) ^ random()) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(lifetime.count())) != nullptr &&
                X509_set_pubkey(cert, key) == 1 &&
                X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0) == 1 &&
                X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert)) == 1,
            "fill in a certificate");
    // Gives extension values the certificates they derive from: "hash" is computed from the
    // subject's public key, which is therefore set above. Without a configuration database, a
    // value cannot refer to a section of one.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        const std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
            X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), X509_EXTENSION_free);
        // X509_add_ext stores a copy, so the loop still frees its own extension; -1 appends it
        // after the others.
        Require(extension && X509_add_ext(cert, extension.get(), -1) == 1, "add a certificate extension");
    }
    // Signing comes last, as the signature covers every field and extension. It returns the
    // signature's length, hence the test for more than 0 and not for 1.
    Require(X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign a certificate");
    return certificate;
}

void WriteCertificate(const fs::path& certFile, const fs::path& keyFile, X509* cert, EVP_PKEY* key)
{
    Require(PEM_write_X509(OpenFile(certFile, "w").get(), cert) == 1 &&
                PEM_write_PrivateKey(OpenFile(keyFile, "w").get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "write a certificate");
}

// A fresh key on every call, so no two certificates made through it share one.
KeyPtr NewRsaKey()
{
    KeyPtr key(EVP_RSA_gen(2048), EVP_PKEY_free);
    Require(key != nullptr, "make a key");
    return key;
}

// A key and a certificate for `subject`, signed by the CA, valid for two days.
void Sign(const TestCa& ca, const fs::path& certFile, const fs::path& keyFile, const std::string& subject,
          const std::vector<std::pair<int, std::string>>& extensions)
{
    const CertificatePtr caCert = ReadCertificate(ca.caFile);
    const KeyPtr caKey = ReadKey(ca.caKeyFile);
    const KeyPtr key = NewRsaKey();
    const CertificatePtr cert = MakeCertificate(key.get(), subject, caCert.get(), caKey.get(), 48h, extensions);
    WriteCertificate(certFile, keyFile, cert.get(), key.get());
}

} // namespace

// With the name "ca" this leaves ca.crt, ca.key, ca-server.crt and ca-server.key in the folder,
// replacing files of those names. CAs with different names can share a folder.
TestCa::TestCa(const fs::path& folder, const std::string& caName)
    : dir(folder),
      name(caName),
      caFile(folder / (caName + ".crt")),
      caKeyFile(folder / (caName + ".key")),
      certFile(folder / (caName + "-server.crt")),
      keyFile(folder / (caName + "-server.key"))
{
    fs::create_directories(dir);
    const KeyPtr key = NewRsaKey();
    // No issuer means self-signed. Verifiers accept it as an issuer because of CA:TRUE and
    // keyCertSign; cRLSign is what lets it sign the lists of WriteCrl.
    const CertificatePtr cert = MakeCertificate(key.get(), "Relayvane test " + name, nullptr, nullptr, 48h,
        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"},
         {NID_subject_key_identifier, "hash"}});
    WriteCertificate(caFile, caKeyFile, cert.get(), key.get());
    // Must follow the write above, since Sign loads the CA from its files. A client that checks
    // the address looks for it in the alternative names, not in the common name.
    Sign(*this, certFile, keyFile, "127.0.0.1", {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}});
}

// `who` becomes part of the file names: "door" under the CA "ca" gives ca-client-door.crt and
// .key. Issuing the same name again, here or through IssueClientFor, overwrites the pair, and with
// it the serial that WriteCrl would need to revoke the earlier one.
TestCa::Issued TestCa::IssueClient(const std::string& who) const
{
    const std::string stem = name + "-client-" + who;
    const Issued issued{dir / (stem + ".crt"), dir / (stem + ".key")};
    Sign(*this, issued.certFile, issued.keyFile, who, {{NID_ext_key_usage, "clientAuth"}});
    return issued;
}

// Does the work of Sign itself, because Sign fixes the lifetime at 48 hours. The lifetime counts
// from the moment the certificate is filled in, after the key exists, so making the key uses none
// of it. A negative one of less than an hour gives a certificate that has already expired.
TestCa::Issued TestCa::IssueClientFor(const std::string& who, std::chrono::seconds lifetime) const
{
    const CertificatePtr ca = ReadCertificate(caFile);
    const KeyPtr caKey = ReadKey(caKeyFile);
    const KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Require(key != nullptr, "make a key");
    const CertificatePtr cert =
        MakeCertificate(key.get(), who, ca.get(), caKey.get(), lifetime, {{NID_ext_key_usage, "clientAuth"}});
    const std::string stem = name + "-client-" + who;
    const Issued issued{dir / (stem + ".crt"), dir / (stem + ".key")};
    WriteCertificate(issued.certFile, issued.keyFile, cert.get(), key.get());
    return issued;
}

// An empty `revoked` still gives a valid signed list that revokes nothing. Entries carry only
// serial numbers, so the certificates given should be ones this CA issued.
void TestCa::WriteCrl(const fs::path& file, const std::vector<fs::path>& revoked) const
{
    const CertificatePtr ca = ReadCertificate(caFile);
    const KeyPtr caKey = ReadKey(caKeyFile);
    const std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> list(X509_CRL_new(), X509_CRL_free);
    using TimePtr = std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)>;
    const TimePtr issuedAt(X509_gmtime_adj(nullptr, -3600), ASN1_TIME_free);
    const TimePtr nextUpdate(X509_gmtime_adj(nullptr, 2 * 86400), ASN1_TIME_free);
    X509_CRL* crl = list.get();
    // Version 1 is a v2 list, again counted from zero. The issuer name must equal the CA's
    // subject, as that is how a verifier matches the list to the CA.
    Require(crl && issuedAt && nextUpdate && X509_CRL_set_version(crl, 1) == 1 &&
                X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.get())) == 1 &&
                X509_CRL_set1_lastUpdate(crl, issuedAt.get()) == 1 &&
                X509_CRL_set1_nextUpdate(crl, nextUpdate.get()) == 1,
            "fill in a revocation list");
    for (const fs::path& certFile : revoked) {
        const CertificatePtr certificate = ReadCertificate(certFile);
        X509_REVOKED* entry = X509_REVOKED_new();
        // Both setters copy their argument, so the certificate can be freed at the end of each
        // pass and one date can serve every entry.
        Require(entry && X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(certificate.get())) == 1 &&
                    X509_REVOKED_set_revocationDate(entry, issuedAt.get()) == 1,
                "fill in a revocation");
        Require(X509_CRL_add0_revoked(crl, entry) == 1, "revoke");  // the list owns it now
    }
    // Sorting by serial must precede signing: the signature covers the entries in their order.
    Require(X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, caKey.get(), EVP_sha256()) > 0 &&
                PEM_write_X509_CRL(OpenFile(file, "w").get(), crl) == 1,
            "sign a revocation list");
}

TlsClient::TlsClient(int port, const TlsClientOptions& options)
    : m_fd(OpenSocket(AF_INET, SOCK_STREAM | kCloseOnExec))
{
#if !defined(_WIN32)
    // The relay may close a connection before the client's flight reaches it (a refusal at accept):
    // OpenSSL's write to it must fail, not end the test process.
    static const bool bPipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)bPipeIgnored;
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run for a constructor that throws, so a socket that failed to
    // connect is closed here.
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (m_fd >= 0) {
            CloseSocket(m_fd);
        }
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    // Only after connect, which may therefore block. From here on OpenSSL returns SSL_ERROR_WANT_*
    // where it would otherwise wait, and that is what makes the deadlines hold.
    SetNonBlocking(m_fd);
    m_pContext.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* context = m_pContext.get();
    if (options.nMaxVersion != 0) {
        // The system's configuration forbids old versions to clients; this one must offer them.
        SSL_CTX_set_security_level(context, 0);
        // With TLS1_1_VERSION as the maximum, the client offers TLS 1.0 to 1.1. With 0 this block
        // is skipped and the library's own limits apply.
        SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(context, options.nMaxVersion);
    }
    // Without a CA, OpenSSL's client default stands and the handshake goes on whatever certificate
    // the server shows.
    if (!options.ca.empty()) {
        SSL_CTX_load_verify_locations(context, options.ca.string().c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    // The certificate goes first: loading the key then also checks that it belongs to that
    // certificate, and fails when it does not.
    if (!options.cert.empty() && (SSL_CTX_use_certificate_chain_file(context, options.cert.string().c_str()) != 1 ||
                                  SSL_CTX_use_PrivateKey_file(context, options.key.string().c_str(), SSL_FILETYPE_PEM) != 1)) {
        throw std::runtime_error("cannot load the client certificate " + options.cert.string());
    }
    // The SSL object takes its settings from the context at this point, so everything on the
    // context must be set before.
    m_pSsl.reset(SSL_new(context));
    SSL_set_fd(m_pSsl.get(), m_fd);
    // Has to happen before the handshake starts, since the session is offered in the first
    // message. OpenSSL takes a reference of its own.
    if (options.session) {
        SSL_set_session(m_pSsl.get(), options.session.get());
    }
}

// SSL_set_fd leaves the socket's ownership here, so it is closed by hand, after the SSL object
// that uses it is gone. No TLS close is sent: the peer sees only the connection end.
TlsClient::~TlsClient()
{
    m_pSsl.reset();
    if (m_fd >= 0) {
        CloseSocket(m_fd);
    }
}

// The -1 left behind keeps the source's destructor from closing the socket. The source has no SSL
// object any more and can only be destroyed.
TlsClient::TlsClient(TlsClient&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_pContext(std::move(other.m_pContext)),
      m_pSsl(std::move(other.m_pSsl))
{
}

// The direction comes from OpenSSL's error and not from the caller's operation, because a TLS read
// may need to write and the reverse. Past the deadline it still polls once with 0 ms, so a socket
// that is already ready counts.
bool TlsClient::WaitFor(int sslError, Clock::time_point deadline) const
{
    return PollSocket(m_fd, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, Remaining(deadline)) > 0;
}

// Must directly follow the OpenSSL call it judges, as SSL_get_error reads that call's state. A
// close or a fatal error returns false without waiting.
bool TlsClient::WaitToRetry(int result, Clock::time_point deadline) const
{
    const int error = SSL_get_error(m_pSsl.get(), result);
    return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && WaitFor(error, deadline);
}

// False covers both failure and timeout; HandshakeStep tells a pending handshake from a failed
// one.
bool TlsClient::RunToCompletion(int (*step)(SSL*), std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        ERR_clear_error();
        const int result = step(m_pSsl.get());
        if (result == 1) {
            return true;
        }
        if (!WaitToRetry(result, deadline)) {
            return false;
        }
    }
}

// In TLS 1.3 the client finishes before the server has checked its certificate, so a refusal may
// show only in a later read, after true was returned here.
bool TlsClient::Handshake(std::chrono::milliseconds timeout) { return RunToCompletion(SSL_connect, timeout); }

// The state stays in the SSL object, so a caller can repeat this while it is Pending, or finish
// with Handshake.
TlsClient::Step TlsClient::HandshakeStep()
{
    ERR_clear_error();
    const int result = SSL_connect(m_pSsl.get());
    if (result == 1) {
        return Step::Done;
    }
    const int error = SSL_get_error(m_pSsl.get(), result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Step::Pending : Step::Failed;
}

// SSL_get1_session adds a reference that the deleter drops, so the session can outlive this
// client. Without a session the pointer is empty, and the constructor then offers none.
std::shared_ptr<SSL_SESSION> TlsClient::Session() const
{
    return {SSL_get1_session(m_pSsl.get()), SSL_SESSION_free};
}

// A result shorter than n means the end, a failure or the timeout; n = 0 returns at once.
std::string TlsClient::ReadExactly(std::size_t n, std::chrono::milliseconds timeout)
{
    std::string got;
    const auto deadline = Clock::now() + timeout;
    std::string buffer(1 << 16, '\0');
    while (got.size() < n) {
        ERR_clear_error();
        // Reading comes before polling because OpenSSL may hold decrypted bytes that the socket no
        // longer shows as readable. The size is capped at what is missing, so later bytes stay for
        // the next call: with 20000 wanted and 16384 read, it asks for 3616.
        const int result = SSL_read(m_pSsl.get(), buffer.data(), static_cast<int>(std::min(buffer.size(), n - got.size())));
        if (result > 0) {
            got.append(buffer.data(), static_cast<std::size_t>(result));
            continue;
        }
        if (!WaitToRetry(result, deadline)) {
            break;
        }
    }
    return got;
}

// SSL_key_update only schedules the message; SSL_do_handshake sends it. It fails before the
// handshake is complete or below TLS 1.3. True does not mean that the server has answered: its
// update is handled by a later read.
bool TlsClient::RequestKeyUpdate(std::chrono::milliseconds timeout)
{
    ERR_clear_error();
    return SSL_key_update(m_pSsl.get(), SSL_KEY_UPDATE_REQUESTED) == 1 && RunToCompletion(SSL_do_handshake, timeout);
}

// Appends to `got` without clearing it, and keeps what arrived on a timeout too. It uses WaitFor
// and not WaitToRetry, which would give the same false for an ended connection and for a timeout.
bool TlsClient::ReadUntilClosed(std::string& got, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        ERR_clear_error();
        const int result = SSL_read(m_pSsl.get(), buffer, sizeof buffer);
        if (result > 0) {
            got.append(buffer, static_cast<std::size_t>(result));
            continue;
        }
        const int error = SSL_get_error(m_pSsl.get(), result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return true;  // a close, an alert or a failed connection
        }
        if (!WaitFor(error, deadline)) {
            return false;
        }
    }
}

// Bytes that arrive before the close are read and dropped, so nothing else should still need data
// from this socket. A failed poll counts as not closed.
bool PeerCloses(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        if (PollSocket(fd, POLLIN, Remaining(deadline)) <= 0) {
            return false;
        }
        // Readable: the read returns at once, with bytes, the end or the connection's error.
        const int n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && !LastSocketCallWouldBlock())) {
            return true;
        }
    }
}

} // namespace testkit
