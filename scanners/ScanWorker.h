#pragma once
// A scanner's worker thread with its interruptible wait: a stop request ends the wait at once
// and is never seen anywhere else, so a cycle in progress always runs to its end.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

class CScanWorker {
public:
    CScanWorker() = default;
    ~CScanWorker() { Stop(); }
    CScanWorker(const CScanWorker&) = delete;
    CScanWorker& operator=(const CScanWorker&) = delete;

    // Starts the thread running body; false when the platform refuses a new thread or a thread
    // was started before.
    bool Start(std::function<void()> body);
    // Asks the thread to stop and waits until it has ended; returns at once when none runs.
    void Stop();
    // Worker thread only: waits nSeconds (negative waits 0). False when a stop was requested:
    // the caller then ends the worker without another step.
    bool Wait(int nSeconds);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::stop_source m_stop;
    std::thread m_thread;
};
