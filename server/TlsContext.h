#pragma once
// The routes that speak TLS, and the server's TLS context built from the certificate, the key
// and, for mutual TLS, the CA that must have signed every client's certificate.

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

struct TlsSettings {
    // The ports that speak TLS, each with its entry as written (for the log); empty: TLS off.
    // A port is the one listened on, so every entry must match a route's port so converted.
    std::map<int, std::string> ports;
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path ca;   // empty: clients need no certificate
    std::filesystem::path crl;  // with ca: the certificates it revoked; empty: none
    // A client that has not finished its handshake by then is closed.
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
    // Handshakes in progress on one port; a connection beyond them is refused.
    std::size_t nMaxHandshakes = 64;

    bool operator==(const TlsSettings&) const = default;
};

// A server context of TLS 1.2 and later with the certificate and key loaded (and the CA, when
// given, required of every client). On failure, nullopt and `fault` says which file and why.
std::optional<boost::asio::ssl::context> MakeTlsContext(const TlsSettings& settings, std::string& fault);
