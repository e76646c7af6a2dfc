// MQTT subscribers for the benchmark (see bench/peers): N clients of a broker on loopback subscribe
// to a filter, and the program waits until each has received M messages. One thread, plain
// MQTT 3.1.1 over non-blocking sockets with large reads, so that the subscribers are not what
// limits the figure. It prints when the last message arrived (wall clock, for timing against a
// commit made by another program) and how many came beyond M (QoS 1 allows duplicates).
//
// Usage: bench_mqtt_subscribers --port P --clients N --messages M [--qos Q] [--filter F]
//                               [--ready-file FILE] [--timeout SECONDS]
// FILE is created once every client is subscribed. Output: status=ok|timeout received=...
// last_message_ns=... duplicates=... after "RESULT"; exit 0 when every client got its M messages.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Subscriber {
    int fd = -1;
    std::string in;
    long nReceived = 0;
};

long long WallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void PutLength(std::string& packet, std::size_t n)
{
    do {
        unsigned char byte = n % 128;
        n /= 128;
        packet += static_cast<char>(n > 0 ? byte | 128 : byte);
    } while (n > 0);
}

void PutText(std::string& packet, const std::string& text)
{
    packet += static_cast<char>(text.size() >> 8);
    packet += static_cast<char>(text.size() & 0xff);
    packet += text;
}

std::string Packet(unsigned char type, const std::string& body)
{
    std::string packet(1, static_cast<char>(type));
    PutLength(packet, body.size());
    return packet + body;
}

bool SendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Handles the whole packets in the buffer: counts PUBLISHes and acknowledges those of QoS 1.
// Returns false on a connection-level failure.
bool Consume(Subscriber& subscriber, long long& lastNs, int& nSubacks)
{
    std::string acks;
    std::size_t used = 0;
    const std::string& in = subscriber.in;
    for (;;) {
        std::string_view rest(in.data() + used, in.size() - used);
        std::size_t length = 0;
        std::size_t at = 1;
        bool whole = false;
        for (unsigned shift = 0; at < rest.size() && shift <= 21; shift += 7, ++at) {
            const auto byte = static_cast<unsigned char>(rest[at]);
            length |= static_cast<std::size_t>(byte & 127) << shift;
            if ((byte & 128) == 0) {
                whole = rest.size() >= at + 1 + length;
                break;
            }
        }
        if (!whole) {
            break;
        }
        const auto type = static_cast<unsigned char>(rest[0]);
        const std::size_t bodyAt = at + 1;
        if ((type & 0xf0) == 0x30) {
            ++subscriber.nReceived;
            lastNs = WallNs();
            if ((type & 0x06) != 0) {  // QoS 1: the packet id follows the topic
                const std::size_t topicLength = (static_cast<unsigned char>(rest[bodyAt]) << 8) |
                                                static_cast<unsigned char>(rest[bodyAt + 1]);
                acks += '\x40';
                acks += '\x02';
                acks.append(rest.substr(bodyAt + 2 + topicLength, 2));
            }
        } else if ((type & 0xf0) == 0x90) {
            ++nSubacks;
        } else if ((type & 0xf0) == 0x20 && rest[bodyAt + 1] != 0) {
            return false;  // connection refused
        }
        used += bodyAt + length;
    }
    subscriber.in.erase(0, used);
    return acks.empty() || SendAll(subscriber.fd, acks);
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

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Subscriber> subscribers(static_cast<std::size_t>(nClients));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < nClients; ++i) {
        Subscriber& subscriber = subscribers[static_cast<std::size_t>(i)];
        subscriber.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(subscriber.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "subscriber %d cannot connect to port %d\n", i, nPort);
            return 3;
        }
        std::string connectBody = std::string("\0\x04MQTT\x04\x02\x02\x58", 10);  // clean session, keep-alive 600 s
        PutText(connectBody, "bench-subscriber-" + std::to_string(i));
        std::string subscribeBody("\0\x01", 2);  // packet id 1
        PutText(subscribeBody, filter);
        subscribeBody += static_cast<char>(nQos);
        SendAll(subscriber.fd, Packet(0x10, connectBody) + Packet(0x82, subscribeBody));
        fcntl(subscriber.fd, F_SETFL, O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, subscriber.fd, &event);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeout);
    long long lastNs = 0;
    int nSubacks = 0;
    bool bReady = false;
    long nComplete = 0;
    std::vector<char> buffer(1 << 20);
    std::vector<epoll_event> events(static_cast<std::size_t>(nClients));
    while (nComplete < nClients && std::chrono::steady_clock::now() < deadline) {
        if (!bReady && nSubacks == nClients) {
            bReady = true;
            if (!readyFile.empty()) {
                std::ofstream(readyFile) << "ready\n";
            }
        }
        const int n = epoll_wait(epoll, events.data(), nClients, 100);
        for (int e = 0; e < n; ++e) {
            Subscriber& subscriber = subscribers[events[static_cast<std::size_t>(e)].data.u32];
            const long before = subscriber.nReceived;
            for (;;) {
                const ssize_t got = recv(subscriber.fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    break;
                }
                subscriber.in.append(buffer.data(), static_cast<std::size_t>(got));
            }
            if (!Consume(subscriber, lastNs, nSubacks)) {
                std::fprintf(stderr, "a subscriber failed\n");
                return 3;
            }
            if (before < nMessages && subscriber.nReceived >= nMessages) {
                ++nComplete;
            }
        }
    }
    long nReceived = 0;
    long nDuplicates = 0;
    for (const Subscriber& subscriber : subscribers) {
        nReceived += subscriber.nReceived;
        nDuplicates += std::max(0L, subscriber.nReceived - nMessages);
        close(subscriber.fd);
    }
    close(epoll);
    const bool bOk = nComplete == nClients;
    std::printf("RESULT status=%s received=%ld last_message_ns=%lld duplicates=%ld\n", bOk ? "ok" : "timeout", nReceived,
                lastNs, nDuplicates);
    return bOk ? 0 : 1;
}
