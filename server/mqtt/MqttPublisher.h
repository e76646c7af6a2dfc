#pragma once
// Publishes every line into an MQTT broker as well, on a thread of its own: Send only queues the
// line, so neither the scanner nor the TCP server ever waits for the broker. While the broker is
// slow or away, lines wait in a bounded queue (oldest dropped first, counted in the log), and the
// publisher connects again after a pause that grows up to 30 s.

#include "base/LineSink.h"
#include "server/mqtt/MqttSettings.h"

#include <cstddef>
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
    // Otherwise it logs why and returns 0.
    int Start();
    // Publishes what waits for at most one second, disconnects and ends the thread; returns 1.
    int Stop();
    // Any thread: copies the line into the queue and returns at once.
    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
