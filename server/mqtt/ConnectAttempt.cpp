#include "server/mqtt/ConnectAttempt.h"

#include "server/mqtt/Mosquitto.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

// Shared by the attempt's thread and its owner; the thread's copy keeps it alive once abandoned.
struct CConnectAttempt::State {
    State(const MqttSettings& mqtt, const BrokerAddress& broker, int nInFlight, std::function<void()> done)
        : settings(mqtt), address(broker), nMaxInFlight(nInFlight), finished(std::move(done))
    {
    }

    void Attempt()
    {
        auto made = std::make_unique<CMqttConnection>(settings, address, nMaxInFlight);
        std::lock_guard lock(mutex);
        if (!bAbandoned) {
            connection = std::move(made);
            bDone = true;
            finished();
        }
        // Abandoned: `made` is destroyed here, on this thread, with nobody waiting for it.
    }

    const MqttSettings settings;
    const BrokerAddress address;
    const int nMaxInFlight;
    std::mutex mutex;
    std::function<void()> finished;  // called under the lock, so the owner can drop it safely
    bool bAbandoned = false;
    bool bDone = false;
    std::unique_ptr<CMqttConnection> connection;
};

CConnectAttempt::CConnectAttempt(const MqttSettings& settings, const BrokerAddress& address, int nMaxInFlight,
                                 std::function<void()> finished)
    : m_pState(std::make_shared<State>(settings, address, nMaxInFlight, std::move(finished)))
{
    try {
        // The use is taken here, before the thread runs: the process's end never misses it.
        std::thread([pState = m_pState, use = std::make_unique<CMosquittoUse>()] { pState->Attempt(); }).detach();
    } catch (const std::system_error&) {
        m_pState->Attempt();
    }
}

CConnectAttempt::~CConnectAttempt()
{
    std::lock_guard lock(m_pState->mutex);
    m_pState->bAbandoned = true;
    m_pState->finished = nullptr;
}

std::unique_ptr<CMqttConnection> CConnectAttempt::Take()
{
    std::lock_guard lock(m_pState->mutex);
    return m_pState->bDone ? std::move(m_pState->connection) : nullptr;
}
