#pragma once
// A scanner's worker thread with its interruptible wait: a stop request ends the wait at once
// and is never seen anywhere else, so a cycle in progress always runs to its end. A wake (a
// change reported by the database's file) ends the wait early; wakes that come while a cycle
// runs make the next wait return at once, so they cost exactly one more cycle, never a queue.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

class CScanWorker {
public:
    // A burst of changes (one commit touches several files) settles once no wake came for
    // kSettleQuiet; a steady stream of changes holds the cycle back by kSettleLongest at most.
    static constexpr std::chrono::milliseconds kSettleQuiet{2};
    static constexpr std::chrono::milliseconds kSettleLongest{25};

    CScanWorker() = default;
    ~CScanWorker() { Stop(); }
    CScanWorker(const CScanWorker&) = delete;
    CScanWorker& operator=(const CScanWorker&) = delete;

    // Starts the thread running body; false when the platform refuses a new thread or a thread
    // was started before.
    bool Start(std::function<void()> body);
    // Asks the thread to stop and waits until it has ended; returns at once when none runs.
    void Stop();
    // Any thread: ends the current wait, or the next one when none is in progress. bSettled: the
    // change needs no settling (the last change of a commit).
    void Wake(bool bSettled = false);
    enum class WaitEnd { Stopped, Elapsed, Woken };
    // Worker thread only: waits for longest (negative waits 0) or, after a wake, until the burst
    // of wakes has settled. Stopped when a stop was requested: the caller then ends the worker
    // without another step.
    WaitEnd WaitFor(std::chrono::milliseconds longest);
    // WaitFor nSeconds; false when a stop was requested.
    bool Wait(int nSeconds);
    // Waits for the duration, ended early only by a stop request; false when one was made.
    bool Pause(std::chrono::milliseconds duration);

private:
    // With m_mutex held: waits until no wake came for kSettleQuiet, kSettleLongest at most.
    void Settle(std::unique_lock<std::mutex>& lock, const std::stop_token& token);

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_bWoken = false;
    bool m_bSettled = false;
    std::stop_source m_stop;
    std::thread m_thread;
};
