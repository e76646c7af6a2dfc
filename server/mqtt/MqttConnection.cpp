#include "server/mqtt/MqttConnection.h"

#include "server/mqtt/MqttSettings.h"
#include "server/mqtt/SocketWait.h"

#include <mosquitto.h>
#include <openssl/x509.h>

namespace {

// Seconds without traffic before the connection is probed; twice as long without an answer
// and it counts as lost.
constexpr int kKeepAliveSeconds = 60;

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

// The handle keeps `this` for its callbacks, so the object must stay at one address.
CMqttConnection::CMqttConnection(const MqttSettings& settings, const BrokerAddress& address, int nMaxInFlight)
    : m_pHandle(NewMosquitto(settings.strClientId, true, this))
{
    if (!m_pHandle) {
        Close("the client library refused a new client");
        return;
    }
    Configure(settings, address, nMaxInFlight);
    if (IsClosed()) {
        return;
    }
    // Success only means the attempt has begun; m_bConnected waits for the broker's answer in
    // OnConnect.
    const int nResult = mosquitto_connect_async(m_pHandle.get(), address.strHost.c_str(), address.nPort,
                                                kKeepAliveSeconds);
    if (nResult != MOSQ_ERR_SUCCESS) {
        Close(MosquittoError(nResult));
    }
}

void CMqttConnection::Configure(const MqttSettings& settings, const BrokerAddress& address, int nMaxInFlight)
{
    mosquitto* pHandle = m_pHandle.get();
    mosquitto_connect_callback_set(pHandle, &CMqttConnection::OnConnect);
    mosquitto_disconnect_callback_set(pHandle, &CMqttConnection::OnDisconnect);
    mosquitto_publish_callback_set(pHandle, &CMqttConnection::OnPublish);
    mosquitto_max_inflight_messages_set(pHandle, static_cast<unsigned int>(nMaxInFlight));
    int nResult = MOSQ_ERR_SUCCESS;
    if (!settings.strUsername.empty() || !settings.strPassword.empty()) {
        nResult = mosquitto_username_pw_set(pHandle, settings.strUsername.c_str(), OrNull(settings.strPassword));
    }
    if (nResult == MOSQ_ERR_SUCCESS && address.bTls && settings.strCa.empty() && !HasSystemCaFolder()) {
        Close("TLS needs a CA file here (this system has no CA folder): set ca in [mqtt]");
        return;
    }
    if (nResult == MOSQ_ERR_SUCCESS && address.bTls && settings.strCa.empty()) {
        nResult = mosquitto_int_option(pHandle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
    // The library takes a client certificate only together with a CA file or folder: without ca,
    // the system's own folder, which the system's CAs hold anyway.
    if (nResult == MOSQ_ERR_SUCCESS && address.bTls && (!settings.strCa.empty() || !settings.strCert.empty())) {
        nResult = mosquitto_tls_set(pHandle, OrNull(settings.strCa),
                                    settings.strCa.empty() ? X509_get_default_cert_dir() : nullptr,
                                    OrNull(settings.strCert), OrNull(settings.strKey), nullptr);
    }
    if (nResult != MOSQ_ERR_SUCCESS) {
        Close(MosquittoError(nResult));
    }
}

int CMqttConnection::Socket() const { return m_pHandle ? mosquitto_socket(m_pHandle.get()) : -1; }

bool CMqttConnection::WantWrite() const { return m_pHandle && mosquitto_want_write(m_pHandle.get()); }

// Each step may run a callback that closes the connection, hence the repeated IsClosed checks.
// With neither flag set, mosquitto_loop_misc still runs, which keeps the keep-alive going on an
// idle connection.
void CMqttConnection::Service(bool bReadable, bool bWritable)
{
    if (IsClosed()) {
        return;
    }
    mosquitto* pHandle = m_pHandle.get();
    int nResult = MOSQ_ERR_SUCCESS;
    if (bReadable) {
        nResult = mosquitto_loop_read(pHandle, 1);
    }
    if (nResult == MOSQ_ERR_SUCCESS && bWritable && !IsClosed()) {
        nResult = mosquitto_loop_write(pHandle, 1);
    }
    if (nResult == MOSQ_ERR_SUCCESS && !IsClosed()) {
        nResult = mosquitto_loop_misc(pHandle);
    }
    // The library reports most failures through the disconnect callback; the rest end here.
    if (!IsClosed() && (nResult != MOSQ_ERR_SUCCESS || Socket() < 0)) {
        Close(MosquittoError(nResult == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : nResult));
    }
}

void CMqttConnection::Close(const std::string& reason)
{
    // The first reason stays: a refusal noted by OnConnect is not overwritten by the disconnect
    // that follows. An empty reason is replaced, since an empty m_strClosed means open.
    if (!IsClosed()) {
        m_strClosed = reason.empty() ? "closed" : reason;
    }
}

int CMqttConnection::Publish(const std::string& topic, const std::string& payload, int nQos, int& nMid)
{
    const int nResult = mosquitto_publish(m_pHandle.get(), &nMid, topic.c_str(), static_cast<int>(payload.size()),
                                          payload.data(), nQos, false);
    // A write that failed (a broken pipe, a TLS failure) has lost the connection too: the line
    // goes again on the next one.
    if (nResult == MOSQ_ERR_NO_CONN || nResult == MOSQ_ERR_CONN_LOST || nResult == MOSQ_ERR_ERRNO) {
        Close(MosquittoError(nResult));
    }
    return nResult;
}

// The socket asked for now: a connection that failed meanwhile has none (-1) and nothing to send.
void CMqttConnection::HoldWrites(bool bHold) { HoldSocketWrites(Socket(), bHold); }

void CMqttConnection::Disconnect()
{
    if (IsConnected()) {
        mosquitto_disconnect(m_pHandle.get());
    }
}

void CMqttConnection::OnConnect(mosquitto*, void* pUser, int nResult)
{
    auto& self = *static_cast<CMqttConnection*>(pUser);
    if (nResult == 0) {
        self.m_bConnected = true;
    } else {
        self.Close(mosquitto_connack_string(nResult));
    }
}

void CMqttConnection::OnDisconnect(mosquitto*, void* pUser, int nResult)
{
    // Code 0 would read as success, so it is worded as a lost connection.
    static_cast<CMqttConnection*>(pUser)->Close(MosquittoError(nResult == 0 ? MOSQ_ERR_CONN_LOST : nResult));
}

void CMqttConnection::OnPublish(mosquitto*, void* pUser, int nMid)
{
    // Collected here and matched later by ConfirmPublished, which passes over ids not in flight,
    // such as those of QoS 0.
    static_cast<CMqttConnection*>(pUser)->m_published.push_back(nMid);
}
