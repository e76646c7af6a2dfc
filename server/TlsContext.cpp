#include "server/TlsContext.h"

#include <openssl/ssl.h>

#include <fstream>

namespace ssl = boost::asio::ssl;

namespace {

// Asks the file itself first, so that a missing file reads as such and not as a PEM error.
bool Readable(const std::filesystem::path& file, const char* what, std::string& fault)
{
    if (file.empty()) {
        fault = std::string("no ") + what + " file is set";
        return false;
    }
    if (std::ifstream(file)) {
        return true;
    }
    fault = std::string("the ") + what + " file " + file.string() + " cannot be read";
    return false;
}

// Runs one of the context's loads and words its failure.
template <typename Load>
bool Loaded(Load load, const std::filesystem::path& file, const char* what, std::string& fault)
{
    if (!Readable(file, what, fault)) {
        return false;
    }
    boost::system::error_code error;
    load(error);
    if (!error) {
        return true;
    }
    fault = std::string("the ") + what + " file " + file.string() + " cannot be used (" + error.message() + ")";
    return false;
}

} // namespace

std::optional<ssl::context> MakeTlsContext(const TlsSettings& settings, std::string& fault)
{
    ssl::context context(ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    context.set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
    // The relay encrypts every line once per client: the cheapest strong cipher goes first, and the
    // server's order wins. AES-128-GCM is the fastest where the CPU has AES instructions, ChaCha20
    // where it has none.
    SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
    SSL_CTX_set_cipher_list(native, "ECDHE+AES128+AESGCM:ECDHE+CHACHA20:ECDHE+AESGCM");
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    const std::string cert = settings.cert.string();
    const std::string key = settings.key.string();
    if (!Loaded([&](auto& error) { context.use_certificate_chain_file(cert, error); }, settings.cert, "certificate",
                fault) ||
        !Loaded([&](auto& error) { context.use_private_key_file(key, ssl::context::pem, error); }, settings.key,
                "key", fault)) {
        return std::nullopt;
    }
    if (!settings.ca.empty()) {
        const std::string ca = settings.ca.string();
        if (!Loaded([&](auto& error) { context.load_verify_file(ca, error); }, settings.ca, "CA", fault)) {
            return std::nullopt;
        }
        // Tells clients which CA to pick their certificate by.
        SSL_CTX_set_client_CA_list(native, SSL_load_client_CA_file(ca.c_str()));
        context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        // Resumed sessions of verified clients need a context id, or OpenSSL refuses them.
        static constexpr unsigned char kSessionContext[] = "relayvane";
        SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
    }
    return context;
}
