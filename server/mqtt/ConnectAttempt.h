#pragma once
// One attempt to connect to the broker, made on a thread of its own. The client library looks the
// broker's host name up inside its connect call, and a name server that does not answer would hold
// whoever makes that call, and Stop, which waits for the publisher's thread, for as long as it
// likes. Dropping an attempt still under way abandons it: its thread goes on alone and destroys
// what it made once the library returns; nothing of the publisher is touched after the drop.

#include "server/mqtt/MqttConnection.h"
#include "server/mqtt/MqttSettings.h"

#include <functional>
#include <memory>

class CConnectAttempt {
public:
    // Starts the attempt; `finished` runs on the attempt's thread once the connection is set up
    // (connecting, or closed with its reason), unless the attempt was dropped before. Where no
    // thread can be started, the attempt is made on the calling thread.
    CConnectAttempt(const MqttSettings& settings, const BrokerAddress& address, int nMaxInFlight,
                    std::function<void()> finished);
    ~CConnectAttempt();  // abandons an attempt still under way
    CConnectAttempt(const CConnectAttempt&) = delete;
    CConnectAttempt& operator=(const CConnectAttempt&) = delete;

    // The connection once the attempt has finished; null while it is under way.
    std::unique_ptr<CMqttConnection> Take();

private:
    struct State;
    std::shared_ptr<State> m_pState;
};
