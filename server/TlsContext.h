#pragma once
// The routes that speak TLS, and the server's TLS context built from the certificate, the key
// and, for mutual TLS, the CA that must have signed every client's certificate.

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

struct TlsSettings {
    std::set<int> ports;  // route ports that speak TLS; empty: TLS off
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path ca;  // empty: clients need no certificate
    // A client that has not finished its handshake by then is closed.
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
};

// A server context of TLS 1.2 and later with the certificate and key loaded (and the CA, when
// given, required of every client). On failure, nullopt and `fault` says which file and why.
std::optional<boost::asio::ssl::context> MakeTlsContext(const TlsSettings& settings, std::string& fault);
