#pragma once
// TLS for the tests: a CA made with the openssl tool, with a certificate for 127.0.0.1, client
// certificates signed by it (one that expires within seconds made with the OpenSSL library) and
// its revocation lists, and a blocking TLS client on the OpenSSL library.

#include "tests/TestKit.h"

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

// A CA, and a server certificate for 127.0.0.1 signed by it, made with openssl in dir.
struct TestCa {
    explicit TestCa(const std::filesystem::path& dir, const std::string& name = "ca");

    struct Issued {
        std::filesystem::path certFile;
        std::filesystem::path keyFile;
    };
    // A client certificate with the common name `who`, signed by this CA.
    Issued IssueClient(const std::string& who) const;
    // The same, valid from an hour ago until `lifetime` from now.
    Issued IssueClientFor(const std::string& who, std::chrono::seconds lifetime) const;
    // Writes to `file` this CA's revocation list (PEM) of the certificates given, valid for two days.
    void WriteCrl(const std::filesystem::path& file, const std::vector<std::filesystem::path>& revoked) const;

    std::filesystem::path dir;
    std::string name;
    std::filesystem::path caFile;
    std::filesystem::path caKeyFile;
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
};

struct TlsClientOptions {
    std::filesystem::path ca;    // the server's certificate must be signed by it, when given
    std::filesystem::path cert;  // presented when the server asks, with key
    std::filesystem::path key;
    int nMaxVersion = 0;  // TLS1_1_VERSION: offers TLS 1.1 and nothing later
    std::shared_ptr<SSL_SESSION> session;  // offered for resumption, when given
};

// A TLS client of 127.0.0.1:port. Every wait is bounded by its timeout. Each OpenSSL call starts
// with the thread's error queue cleared: SSL_get_error reads it, and a failure that another client
// left there would read as this one's.
class TlsClient {
public:
    TlsClient(int port, const TlsClientOptions& options = {});  // connects; throws on failure
    ~TlsClient();
    TlsClient(TlsClient&& other) noexcept;
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // The client's side of the handshake; false when it failed.
    bool Handshake(std::chrono::milliseconds timeout = 10s);
    enum class Step { Done, Pending, Failed };
    // One step of the handshake that never waits: Pending while it waits for the server.
    Step HandshakeStep();
    // The session, to offer again; the server's tickets arrive with what is read after the handshake.
    std::shared_ptr<SSL_SESSION> Session() const;
    // Whether the handshake resumed the offered session, without a full check of the client.
    bool Resumed() const { return SSL_session_reused(m_pSsl.get()) == 1; }
    // Reads until exactly n bytes arrived, the connection ended or the timeout passed.
    std::string ReadExactly(std::size_t n, std::chrono::milliseconds timeout = 10s);
    // Sends a TLS 1.3 key update that asks the server to update its keys as well; false when it
    // could not be sent.
    bool RequestKeyUpdate(std::chrono::milliseconds timeout = 10s);
    // Reads until the connection ends (true) or the timeout passes (false); what came is in `got`.
    bool ReadUntilClosed(std::string& got, std::chrono::milliseconds timeout = 10s);
    int LocalPort() const { return LocalPortOf(m_fd); }
    // The socket, for what a test does to it directly (stop reading from it, close it).
    int fd() const { return m_fd; }

private:
    // Waits until fd is ready for what OpenSSL asked (SSL_ERROR_WANT_*); false on timeout.
    bool WaitFor(int sslError, std::chrono::steady_clock::time_point deadline) const;
    // After an OpenSSL call returned result: whether it wants the socket (SSL_ERROR_WANT_*) and the
    // socket became ready in time, so the call may run again.
    bool WaitToRetry(int result, std::chrono::steady_clock::time_point deadline) const;
    // Runs step (SSL_connect, SSL_do_handshake) until it completes (true), fails or the timeout passes.
    bool RunToCompletion(int (*step)(SSL*), std::chrono::milliseconds timeout);

    int m_fd = -1;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_pContext{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> m_pSsl{nullptr, SSL_free};
};

// Whether the peer closed the plain socket fd (a read gives end of file or an error) within the timeout.
bool PeerCloses(int fd, std::chrono::milliseconds timeout = 10s);

} // namespace testkit
