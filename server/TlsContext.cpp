#include "server/TlsContext.h"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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

// Adds the revocation list to the certificates that clients are checked against, and has the
// check consult it for every client's certificate.
void LoadCrl(SSL_CTX* native, const std::filesystem::path& file, boost::system::error_code& error)
{
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    ERR_clear_error();
    if (lookup == nullptr || X509_load_crl_file(lookup, file.string().c_str(), X509_FILETYPE_PEM) <= 0) {
        const unsigned long nError = ERR_get_error();
        error = boost::system::error_code(nError != 0 ? static_cast<int>(nError) : -1,
                                          boost::asio::error::get_ssl_category());
        return;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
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
    if (settings.ca.empty()) {
        if (!settings.crl.empty()) {
            // Revocation without a CA would check nothing while the settings say it does.
            fault = "the CRL file " + settings.crl.string() + " is set without a CA file";
            return std::nullopt;
        }
        return context;
    }
    const std::string ca = settings.ca.string();
    if (!Loaded([&](auto& error) { context.load_verify_file(ca, error); }, settings.ca, "CA", fault) ||
        (!settings.crl.empty() && !Loaded([&](auto& error) { LoadCrl(native, settings.crl, error); }, settings.crl,
                                          "CRL", fault))) {
        return std::nullopt;
    }
    // Tells clients which CA to pick their certificate by.
    SSL_CTX_set_client_CA_list(native, SSL_load_client_CA_file(ca.c_str()));
    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // A resumed session skips the check of the client's certificate, which may have been revoked
    // or have expired since: every client goes through the whole handshake.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(native, 0);
    return context;
}
