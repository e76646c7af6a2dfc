// MQTT subscribers for the benchmark (see bench/mqtt): N clients of a broker on loopback subscribe
// to a filter, and the program waits until each has received M messages. It prints when the last
// one arrived (wall clock, for timing against a commit made by another program) and how many
// came more than once per client (QoS 1 allows duplicates).
//
// Usage: bench_mqtt_subscribers --port P --clients N --messages M [--qos Q] [--filter F]
//                               [--ready-file FILE] [--timeout SECONDS]
// FILE is created once every client is subscribed. Output: status=ok|timeout received=...
// last_message_ns=... duplicates=...; exit 0 when every client got its M messages.

#include "server/mqtt/Mosquitto.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Subscriber {
    std::string filter;
    int nQos = 0;
    std::atomic<bool> bSubscribed{false};
    std::atomic<long> nReceived{0};
    MosquittoPtr pHandle;
};

std::atomic<long long> g_lastMessageNs{0};

long long WallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void OnConnect(mosquitto* pHandle, void* pUser, int nResult)
{
    auto& self = *static_cast<Subscriber*>(pUser);
    if (nResult == 0) {
        mosquitto_subscribe(pHandle, nullptr, self.filter.c_str(), self.nQos);
    }
}

void OnSubscribe(mosquitto*, void* pUser, int, int, const int*) { static_cast<Subscriber*>(pUser)->bSubscribed = true; }

void OnMessage(mosquitto*, void* pUser, const mosquitto_message*)
{
    static_cast<Subscriber*>(pUser)->nReceived.fetch_add(1, std::memory_order_relaxed);
    g_lastMessageNs.store(WallNs(), std::memory_order_relaxed);
}

} // namespace

int main(int argc, char** argv)
{
    int nPort = 1883;
    int nClients = 1;
    long nMessages = 1;
    int nQos = 0;
    int nTimeout = 120;
    std::string filter = "relayvane/#";
    std::string readyFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--port") {
            nPort = std::atoi(value);
        } else if (option == "--clients") {
            nClients = std::atoi(value);
        } else if (option == "--messages") {
            nMessages = std::atol(value);
        } else if (option == "--qos") {
            nQos = std::atoi(value);
        } else if (option == "--filter") {
            filter = value;
        } else if (option == "--ready-file") {
            readyFile = value;
        } else if (option == "--timeout") {
            nTimeout = std::atoi(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (int i = 0; i < nClients; ++i) {
        auto& subscriber = *subscribers.emplace_back(std::make_unique<Subscriber>());
        subscriber.filter = filter;
        subscriber.nQos = nQos;
        subscriber.pHandle = NewMosquitto("bench-subscriber-" + std::to_string(i), true, &subscriber);
        mosquitto* pHandle = subscriber.pHandle.get();
        mosquitto_connect_callback_set(pHandle, OnConnect);
        mosquitto_subscribe_callback_set(pHandle, OnSubscribe);
        mosquitto_message_callback_set(pHandle, OnMessage);
        if (mosquitto_connect(pHandle, "127.0.0.1", nPort, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(pHandle) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "subscriber %d cannot connect to port %d\n", i, nPort);
            return 3;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeout);
    auto all = [&](auto test) {
        for (const auto& subscriber : subscribers) {
            if (!test(*subscriber)) {
                return false;
            }
        }
        return true;
    };
    while (!all([](const Subscriber& s) { return s.bSubscribed.load(); }) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!readyFile.empty()) {
        std::ofstream(readyFile) << "ready\n";
    }
    while (!all([&](const Subscriber& s) { return s.nReceived.load() >= nMessages; }) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    long nReceived = 0;
    long nDuplicates = 0;
    for (const auto& subscriber : subscribers) {
        nReceived += subscriber->nReceived;
        nDuplicates += std::max(0L, subscriber->nReceived.load() - nMessages);
    }
    const bool bOk = all([&](const Subscriber& s) { return s.nReceived.load() >= nMessages; });
    std::printf("status=%s received=%ld last_message_ns=%lld duplicates=%ld\n", bOk ? "ok" : "timeout", nReceived,
                g_lastMessageNs.load(), nDuplicates);
    for (const auto& subscriber : subscribers) {
        mosquitto_disconnect(subscriber->pHandle.get());
        mosquitto_loop_stop(subscriber->pHandle.get(), false);
    }
    return bOk ? 0 : 1;
}
