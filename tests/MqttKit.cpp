/*
 * Runs a real mosquitto process on loopback and records what a subscriber gets from it. The
 * broker's constructor writes the configuration and spawns the process; its log file is also the
 * readiness signal, since Start returns only once the log shows the broker running. The
 * subscriber's callbacks run on the library's network thread: they subscribe on every accepted
 * connection and store messages under the mutex, while the waiting methods sleep on the condition
 * variable that they notify. Connect starts that thread, and Disconnect must end it before the
 * members it uses go away.
 */
#include "tests/MqttKit.h"

#include "tests/TestKit.h"

#include <mosquitto.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testkit {

namespace fs = std::filesystem;

MosquittoBroker::MosquittoBroker(const fs::path& dir, BrokerOptions options)
    : m_dir(dir), m_options(std::move(options)), m_nPort(FreePort())
{
    fs::create_directories(m_dir);
    std::ostringstream conf;
    // Started as root the broker would switch to its own user, which cannot read this directory.
    if (const passwd* user = getpwuid(geteuid())) {
        conf << "user " << user->pw_name << "\n";
    }
    // One set of access rules covers both listeners, so the password settings below hold for the
    // TLS port too. A queue limit of 0 means no limit.
    conf << "per_listener_settings false\n"
         << "max_queued_messages 0\n"
         << "log_dest file " << (m_dir / "mosquitto.log").string() << "\nlog_type all\n";
    if (m_options.bPersistence) {
        conf << "persistence true\npersistence_location " << m_dir.string() << "/\n";
    } else {
        conf << "persistence false\n";
    }
    if (m_options.strUser.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        const fs::path passwords = m_dir / "passwords";
        // Without its create option mosquitto_passwd only updates a file, so an empty one has to
        // exist first.
        std::ofstream(passwords).close();
        RunCommand("mosquitto_passwd -b " + Quoted(passwords) + " '" + m_options.strUser + "' '" + m_options.strPassword + "'");
        conf << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
    }
    conf << "listener " << m_nPort << " 127.0.0.1\n";
    if (m_options.bTls) {
        m_pCa = std::make_unique<TestCa>(m_dir);
        m_nTlsPort = FreePort();
        // Options after a listener line belong to that listener, so the certificates leave the
        // plain port as it is.
        conf << "listener " << m_nTlsPort << " 127.0.0.1\n"
             << "cafile " << m_pCa->caFile.string() << "\ncertfile " << m_pCa->certFile.string() << "\nkeyfile "
             << m_pCa->keyFile.string() << "\n";
        if (m_options.bRequireCertificate) {
            conf << "require_certificate true\n";
        }
    }
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // broker reads it.
    std::ofstream(m_dir / "mosquitto.conf") << conf.str();
    Start();
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

const TestCa& MosquittoBroker::Ca() const
{
    if (!m_pCa) {
        throw std::logic_error("the broker has no TLS listener");
    }
    return *m_pCa;
}

// Call this only while no broker runs: m_pid holds a single child and is overwritten here.
void MosquittoBroker::Start()
{
    const std::string conf = (m_dir / "mosquitto.conf").string();
    const std::string log = (m_dir / "mosquitto.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the log of earlier runs. What the broker prints before it opens its own log
    // lands here too, and so in the exception's text.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char* const argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"), const_cast<char*>(conf.c_str()),
                          nullptr};
    const int error = posix_spawnp(&m_pid, "mosquitto", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, and the pid is unspecified after a failure, so
    // it is reset for Stop.
    if (error != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start mosquitto");
    }
    // Logged once every listener is open.
    const bool up = WaitUntil([this] { return Log().find(" running\n") != std::string::npos; });
    if (!up) {
        // Read before Stop, whose marker would make Log() skip this run's lines. Stop is needed
        // here because the destructor does not run when the constructor throws.
        const std::string log = Log();
        Stop();
        throw std::runtime_error("mosquitto did not come up:\n" + log);
    }
}

void MosquittoBroker::Stop()
{
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, SIGTERM);
    int status = 0;
    // Reaps the child, so its ports are closed and its last lines are written before the marker
    // goes into the log. Until then the pid cannot be reused.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    // The next start must be told apart from this one in the log.
    std::ofstream(m_dir / "mosquitto.log", std::ios::app) << "---- stopped ----\n";
}

// Returns the text from the last stop marker on, or the whole file before the first stop. After a
// restart, the " running" line of the earlier run is thus cut off and cannot end the wait in
// Start.
std::string MosquittoBroker::Log() const
{
    std::ifstream in(m_dir / "mosquitto.log");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const std::size_t last = all.rfind("---- stopped ----\n");
    return last == std::string::npos ? all : all.substr(last);
}

// The handle carries this pointer, which each callback casts back, so the object must stay where
// it is. No callback runs before Connect.
MqttSubscriber::MqttSubscriber(int nPort, std::string filter, std::string clientId, bool bPersistent)
    : m_nPort(nPort), m_filter(std::move(filter)), m_pHandle(NewMosquitto(clientId, !bPersistent, this))
{
    if (!m_pHandle) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto_connect_callback_set(m_pHandle.get(), &MqttSubscriber::OnConnect);
    mosquitto_subscribe_callback_set(m_pHandle.get(), &MqttSubscriber::OnSubscribe);
    mosquitto_message_callback_set(m_pHandle.get(), &MqttSubscriber::OnMessage);
    // A fixed delay of one second, without backoff, keeps tests that restart the broker short.
    mosquitto_reconnect_delay_set(m_pHandle.get(), 1, 1, false);
}

MqttSubscriber::~MqttSubscriber() { Disconnect(); }

bool MqttSubscriber::Connect(std::chrono::milliseconds timeout)
{
    {
        // Cleared before the thread starts, or a quick grant could be wiped out again.
        std::lock_guard lock(m_mutex);
        m_bSubscribed = false;
    }
    if (mosquitto_connect_async(m_pHandle.get(), "127.0.0.1", m_nPort, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m_pHandle.get()) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // From here the thread uses this object, even when the wait below times out, so Disconnect has
    // work to do in both cases.
    m_bLoopRunning = true;
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_bSubscribed; });
}

void MqttSubscriber::Disconnect()
{
    if (!m_bLoopRunning) {
        return;
    }
    // The order matters: loop_stop without force joins the thread, which ends only after a
    // disconnect was asked for.
    mosquitto_disconnect(m_pHandle.get());
    mosquitto_loop_stop(m_pHandle.get(), false);
    m_bLoopRunning = false;
}

std::vector<MqttMessage> MqttSubscriber::Messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

// Counts from construction on: neither Connect nor Disconnect clears the messages.
bool MqttSubscriber::WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= n; });
}

void MqttSubscriber::OnConnect(mosquitto* pHandle, void* pUser, int nResult)
{
    auto& self = *static_cast<MqttSubscriber*>(pUser);
    // Also after the library reconnected: a broker without persistence forgot the subscription.
    if (nResult == 0) {
        mosquitto_subscribe(pHandle, nullptr, self.m_filter.c_str(), 1);
    }
}

void MqttSubscriber::OnSubscribe(mosquitto*, void* pUser, int, int, const int*)
{
    auto& self = *static_cast<MqttSubscriber*>(pUser);
    std::lock_guard lock(self.m_mutex);
    self.m_bSubscribed = true;
    self.m_changed.notify_all();
}

void MqttSubscriber::OnMessage(mosquitto*, void* pUser, const mosquitto_message* pMessage)
{
    auto& self = *static_cast<MqttSubscriber*>(pUser);
    std::lock_guard lock(self.m_mutex);
    // Copied, because the library frees the message after the callback. The payload has a length
    // and no terminator.
    self.m_messages.push_back(
        {pMessage->topic, std::string(static_cast<const char*>(pMessage->payload), pMessage->payloadlen)});
    self.m_changed.notify_all();
}

} // namespace testkit
