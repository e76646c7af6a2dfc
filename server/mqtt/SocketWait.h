#pragma once
// Waiting for the broker's socket and for a wake-up from other threads at once, gathering the
// writes of a batch, the publisher thread's priority, and where CA certificates are. The only
// platform-specific part of the publisher.

#include <chrono>

class CWakeup {
public:
    CWakeup();  // throws std::system_error when the platform refuses
    ~CWakeup();
    CWakeup(const CWakeup&) = delete;
    CWakeup& operator=(const CWakeup&) = delete;

    // Any thread: ends the current or next Wait early.
    void Signal() noexcept;

    struct Ready {
        bool bReadable = false;
        bool bWritable = false;
    };
    // Waits until the socket (when not -1) is readable, or writable when bWantWrite, Signal was
    // called, or the timeout passed. A signal is used up by the wait it ends.
    Ready Wait(int nSocket, bool bWantWrite, std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
};

// Holds back the socket's short writes (bHold) or sends what was held back at once: a batch of
// messages then leaves in a few full segments rather than one small segment each. A socket of
// -1, or one that refuses, sends each write at once.
void HoldSocketWrites(int nSocket, bool bHold) noexcept;

// Lets the calling thread yield the processor to the relay's other threads when they compete.
void LowerThreadPriority() noexcept;

// Whether OpenSSL finds the system's CA certificates by itself (Linux: its CA folder); Windows
// keeps them where OpenSSL does not look, so a broker's CA must be named there.
bool HasSystemCaFolder() noexcept;
