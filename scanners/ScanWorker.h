#pragma once
// A scanner's worker thread with its interruptible wait: a stop request ends the wait at once,
// and ends a query in progress that the worker made cancellable (CQuery), so a database that
// never answers cannot hold Stop. A wake (a change reported by the database's file) ends the
// wait early; wakes that come while a cycle runs make the next wait return at once, so they cost
// exactly one more cycle, never a queue.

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
    // How often Stop cancels the query in progress again until the worker has ended: a cancel
    // that comes just before the driver begins its query finds nothing to end.
    static constexpr std::chrono::milliseconds kCancelRepeat{100};

    // Worker: while it lives, Stop ends the query it stands for by calling cancel from Stop's
    // own thread. Once it is destroyed cancel is no longer called, so what cancel touches (the
    // connection, the statement) must outlive it.
    class CQuery {
    public:
        CQuery(CScanWorker& worker, std::function<void()> cancel);
        ~CQuery();
        CQuery(const CQuery&) = delete;
        CQuery& operator=(const CQuery&) = delete;

    private:
        CScanWorker& m_worker;
        std::function<void()> m_cancel;
    };

    CScanWorker() = default;
    ~CScanWorker() { Stop(); }
    CScanWorker(const CScanWorker&) = delete;
    CScanWorker& operator=(const CScanWorker&) = delete;

    // Starts the thread running body; false when the platform refuses a new thread or a thread
    // was started before.
    bool Start(std::function<void()> body);
    // Asks the thread to stop, cancels its query in progress, and waits until it has ended;
    // returns at once when none runs.
    void Stop();
    // Any thread: whether a stop was requested. A query that fails from then on was ended by the
    // stop, not by the database.
    bool StopRequested() const noexcept { return m_stop.stop_requested(); }
    // Any thread: stopped when a stop is requested, for waits of the worker's own (a login).
    std::stop_token StopToken() const noexcept { return m_stop.get_token(); }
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
    void CancelQuery();

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_bWoken = false;
    bool m_bSettled = false;
    std::stop_source m_stop;
    bool m_bEnded = false;  // with m_mutex: the body has returned
    std::condition_variable m_ended;
    // Guards the query in progress against its cancel: held while cancel runs and while a
    // CQuery comes or goes.
    std::mutex m_queryMutex;
    const std::function<void()>* m_pQueryCancel = nullptr;
    std::thread m_thread;
};
