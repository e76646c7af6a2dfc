#pragma once
// Publishes every line into an MQTT broker as well, on a thread of its own: Send only queues the
// line, so neither the scanner nor the TCP server ever waits for the broker. While the broker is
// slow or away, lines wait in a bounded queue (oldest dropped first, counted in the log), and the
// publisher connects again after a pause that grows up to 30 s.

#include "base/LineSink.h"
#include "server/mqtt/MqttSettings.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CMqttStats;
class ILogChannel;

class CMqttPublisher : public ILineSink {
public:
    CMqttPublisher(ILogChannel* pLogWnd, MqttSettings settings);
    ~CMqttPublisher() override;
    CMqttPublisher(const CMqttPublisher&) = delete;
    CMqttPublisher& operator=(const CMqttPublisher&) = delete;

    // Before Start: where to report its state (it must outlive the publisher).
    void SetStats(CMqttStats* pStats);
    // Checks the settings and starts the thread, which connects by itself; 1 when started.
    // Otherwise it logs why and returns 0. Held: Send queues lines, but the thread connects (and
    // reports into the stats) only once Release is called. A reload's new publisher waits so for
    // the old one to disconnect: both may use the same client id, and a broker keeps one
    // connection per id, taking the session from the other.
    int Start(bool bHeld = false);
    // Lets a held publisher connect; nothing otherwise.
    void Release();
    // Publishes what waits for at most one second, disconnects and ends the thread; returns 1.
    int Stop();
    // Any thread: copies the line into the queue and returns at once.
    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override;
    // Any thread: the lines Send has queued so far, and how many of the first of them the broker
    // has acknowledged (or the library refused, or the full queue dropped). A caller that read
    // Queued() after a Send knows that line's way is over once Settled() reaches that count.
    std::uint64_t Queued() const;
    std::uint64_t Settled() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
