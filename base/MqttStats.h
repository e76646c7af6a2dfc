#pragma once
// What the MQTT publisher reports for the status page. Written by the publisher's thread (and by
// its Start and Stop), read by any thread; it outlives the publishers that write it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CMqttStats {
public:
    // A publisher starts towards broker ("mqtt://host:port": no user, no password) or stops.
    void Started(std::string broker)
    {
        std::lock_guard lock(m_mutex);
        m_broker = std::move(broker);
        bPublishing = true;
    }
    void Stopped()
    {
        bPublishing = false;
        bConnected = false;
        nQueued = 0;
    }
    std::string Broker() const
    {
        std::lock_guard lock(m_mutex);
        return m_broker;
    }

    std::atomic<bool> bPublishing{false};      // a publisher runs in the current run
    std::atomic<bool> bConnected{false};       // the broker took its connection
    std::atomic<std::uint64_t> nQueued{0};     // lines waiting for the broker, as last seen
    std::atomic<std::uint64_t> nDropped{0};    // lines dropped from a full queue, ever

private:
    mutable std::mutex m_mutex;
    std::string m_broker;
};
