#pragma once
// A small HTTP endpoint that serves a few pages (/metrics, the status page and its JSON) on a
// thread and io_context of its own: GET only, small requests, a read timeout. It reads the
// counters only, so it never holds up delivery.

#include "server/AddressList.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ILogChannel;

// One page: its type, its further headers, and how to render its body (on the endpoint's thread).
struct HttpPage {
    std::string contentType;
    std::function<std::string()> render;
    std::vector<std::pair<std::string, std::string>> headers;
};
using HttpPages = std::map<std::string, HttpPage, std::less<>>;  // by path

class CMetricsServer {
public:
    // allow: the clients served; the others are answered 403. tick, when given, runs on the
    // endpoint's thread at once and then whenever the time it returned has come.
    CMetricsServer(ILogChannel* pLogWnd, HttpPages pages, CAllowList allow = {},
                   std::function<std::chrono::steady_clock::time_point()> tick = {});
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // listen: "address:port" ("127.0.0.1:9187", "[::1]:9187"). Opens the listener and starts the
    // thread; logs and returns false when the address is malformed or cannot be taken.
    bool Start(const std::string& listen);

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
