#pragma once
// The requests that steer the headless relay (CStopSignals: stop, reload), taken on a thread of
// their own, so that one arriving while a Run waits for the database ends that wait at once
// instead of after the login timeout.

#include "app/StopSignals.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

class CHeadlessSignals {
public:
    using Request = CStopSignals::Request;

    // Make it before any other thread starts (see CStopSignals).
    CHeadlessSignals();
    ~CHeadlessSignals();
    CHeadlessSignals(const CHeadlessSignals&) = delete;
    CHeadlessSignals& operator=(const CHeadlessSignals&) = delete;

    // For the Run about to begin: stopped as soon as a request arrives, or at once when one is
    // waiting already.
    std::stop_token NextRun();
    // The next request, taken from those waiting; waits for one as long as `longest` (for ever
    // without it). nullopt when none came.
    std::optional<Request> Take(std::optional<std::chrono::milliseconds> longest = std::nullopt);

private:
    void Receive();

    CStopSignals m_source;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Request> m_waiting;
    std::stop_source m_run;
    std::thread m_thread;
};
