#pragma once
// A real broker for the tests: mosquitto started on a free loopback port with a generated
// configuration, and subscribers on the broker's client library that record what they get.

#include "server/mqtt/Mosquitto.h"
#include "tests/TlsKit.h"

#include <sys/types.h>

struct mosquitto_message;

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

struct BrokerOptions {
    bool bPersistence = false;        // keeps sessions and queued messages across a restart
    std::string strUser;              // with strPassword: only this user may connect
    std::string strPassword;
    bool bTls = false;                // a second, TLS listener with a certificate of TestCa
    bool bRequireCertificate = false;  // the TLS listener takes only clients with a certificate of TestCa
};

class MosquittoBroker {
public:
    // Writes the configuration into dir (a directory of its own) and starts the broker.
    MosquittoBroker(const std::filesystem::path& dir, BrokerOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int Port() const { return m_nPort; }
    int TlsPort() const { return m_nTlsPort; }
    const TestCa& Ca() const;
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_nPort); }

    void Start();  // on the same ports; throws when it does not come up
    void Stop();   // SIGTERM, and waits for the end
    std::string Log() const;

private:
    std::filesystem::path m_dir;
    BrokerOptions m_options;
    std::unique_ptr<TestCa> m_pCa;
    int m_nPort;
    int m_nTlsPort = 0;
    pid_t m_pid = -1;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool operator==(const MqttMessage&) const = default;
};

// Subscribes to filter at QoS 1 on every connection; the library's thread reconnects it.
class MqttSubscriber {
public:
    // bPersistent: a session that the broker keeps (and fills) while this subscriber is away.
    MqttSubscriber(int nPort, std::string filter, std::string clientId = "test-subscriber", bool bPersistent = false);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    // Connects and waits until the subscription is granted (or the timeout passed).
    bool Connect(std::chrono::milliseconds timeout = 10s);
    void Disconnect();
    std::vector<MqttMessage> Messages() const;
    // Waits until at least n messages arrived; returns whether they did.
    bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout = 20s) const;

private:
    static void OnConnect(mosquitto* pHandle, void* pUser, int nResult);
    static void OnSubscribe(mosquitto* pHandle, void* pUser, int nMid, int nGranted, const int* pGranted);
    static void OnMessage(mosquitto* pHandle, void* pUser, const mosquitto_message* pMessage);

    int m_nPort;
    std::string m_filter;
    MosquittoPtr m_pHandle;
    bool m_bLoopRunning = false;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_bSubscribed = false;
    std::vector<MqttMessage> m_messages;
};

} // namespace testkit
