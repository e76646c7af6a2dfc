#pragma once
// The signals that steer the headless relay (SIGINT, SIGTERM: stop; SIGHUP: reload), taken on a
// thread of their own, so that one arriving while a Run waits for the database ends that wait
// at once instead of after the login timeout.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

class CHeadlessSignals {
public:
    // Blocks the signals in the calling thread: make it before any other thread starts, so that
    // every thread inherits the mask and no work ever runs in a signal handler.
    CHeadlessSignals();
    ~CHeadlessSignals();
    CHeadlessSignals(const CHeadlessSignals&) = delete;
    CHeadlessSignals& operator=(const CHeadlessSignals&) = delete;

    // For the Run about to begin: stopped as soon as a signal arrives, or at once when one is
    // waiting already.
    std::stop_token NextRun();
    // The next signal, taken from those waiting; waits for one as long as `longest` (for ever
    // without it). nullopt when none came.
    std::optional<int> Take(std::optional<std::chrono::milliseconds> longest = std::nullopt);

private:
    void Receive();

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<int> m_waiting;
    std::stop_source m_run;
    bool m_bClosing = false;
    std::thread m_thread;
};
