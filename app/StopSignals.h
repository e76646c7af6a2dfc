#pragma once
// What tells the headless relay from outside to stop or to reload its settings. One file per
// platform: POSIX signals (SIGINT and SIGTERM stop, SIGHUP reloads) or Windows console control
// events (Ctrl-C, closing the console, log-off and shut-down stop; Ctrl-Break reloads).

#include <memory>
#include <optional>

class CStopSignals {
public:
    // Made before any thread starts: on POSIX every thread then inherits the blocked signals.
    CStopSignals();
    // Ends the wait of a console that is closing, after everything before it here was undone.
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    enum class Request { Stop, Reload };
    // Blocks until the next request; nullopt once Close was called.
    std::optional<Request> Wait();
    // Ends a Wait under way on another thread, and every later one.
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
