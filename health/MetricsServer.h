#pragma once
// A small HTTP endpoint that serves one page, /metrics, on a thread and io_context of its own:
// GET only, small requests, a read timeout. It reads the counters only, so it never holds up
// delivery.

#include <functional>
#include <memory>
#include <string>

class ILogChannel;

class CMetricsServer {
public:
    // page() renders the body of /metrics; it runs on the endpoint's thread.
    CMetricsServer(ILogChannel* pLogWnd, std::function<std::string()> page);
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
