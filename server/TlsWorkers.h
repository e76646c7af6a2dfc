#pragma once
// The threads that encrypt for TLS clients, so that the network thread is not the one core that
// all of them wait for. Each client is given one worker for its life: every operation on its TLS
// session runs there, one after the other, so its lines leave in order and the session is never
// used by two threads at once. What a worker finds it posts back to the network thread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <thread>

struct TlsWorker {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    // Scratch of the operations it runs, one at a time: the small pieces of lines gathered into
    // one record, and what clients send (which nobody reads).
    std::string staging;
    std::array<char, 1024> receiveArea{};
};

class CTlsWorkers {
public:
    ~CTlsWorkers() { Stop(); }

    // One worker per core (of those the process may run on) beyond the network thread's, at least
    // one.
    static std::size_t DefaultCount();

    void Start(std::size_t nWorkers);
    bool Started() const { return !m_workers.empty(); }
    // Joins the workers once they finished what they run; what they had not begun is dropped.
    // Whatever they post afterwards finds the network thread stopped.
    void Stop();
    // The worker for the next client, in turn.
    TlsWorker& Next();

private:
    std::deque<TlsWorker> m_workers;  // never moved once made
    std::size_t m_nNext = 0;
};
