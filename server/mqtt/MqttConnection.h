#pragma once
// One connection to the broker, from the first connect to its loss, driven by the publisher's
// thread: the publisher waits for the socket, then lets the connection work it. A lost
// connection is not mended; the publisher makes a new one.

#include "server/mqtt/Mosquitto.h"

#include <string>
#include <vector>

struct MqttSettings;
struct BrokerAddress;

class CMqttConnection {
public:
    // Sets the handle up and starts connecting without waiting; a failure shows as IsClosed.
    CMqttConnection(const MqttSettings& settings, const BrokerAddress& address, int nMaxInFlight);
    CMqttConnection(const CMqttConnection&) = delete;
    CMqttConnection& operator=(const CMqttConnection&) = delete;

    int Socket() const;  // -1 while there is none
    bool WantWrite() const;
    // After a wait: reads, writes and keeps the connection alive, as the socket allows.
    void Service(bool bReadable, bool bWritable);

    bool IsConnected() const { return m_bConnected && !IsClosed(); }
    bool IsClosed() const { return !m_strClosed.empty(); }
    // Why the connection was refused or lost.
    const std::string& ClosedReason() const { return m_strClosed; }
    // Closes it from this side with that reason.
    void Close(const std::string& reason);

    // Hands one message to the library: 0 or the library's result code; nMid identifies it.
    int Publish(const std::string& topic, const std::string& payload, int nQos, int& nMid);
    // Message ids the broker has taken (QoS 1) or that were written (QoS 0) since the last call.
    std::vector<int>& Published() { return m_published; }
    // Holds the messages published from now on back (bHold) and sends them together (not bHold).
    void HoldWrites(bool bHold);
    // Says goodbye to the broker, as far as the socket takes it without waiting.
    void Disconnect();

private:
    static void OnConnect(mosquitto* pHandle, void* pUser, int nResult);
    static void OnDisconnect(mosquitto* pHandle, void* pUser, int nResult);
    static void OnPublish(mosquitto* pHandle, void* pUser, int nMid);
    void Configure(const MqttSettings& settings, const BrokerAddress& address, int nMaxInFlight);

    MosquittoPtr m_pHandle;
    bool m_bConnected = false;
    std::string m_strClosed;
    std::vector<int> m_published;
};
