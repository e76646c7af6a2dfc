#include "tests/DeadPeerKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace testkit {

std::optional<DeadPeerTimers> ServerEndTimers(int clientPort)
{
    const auto isClient = [clientPort](const sockaddr_storage& peer) {
        if (peer.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
            return ntohs(v4.sin_port) == clientPort && ntohl(v4.sin_addr.s_addr) == INADDR_LOOPBACK;
        }
        if (peer.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
            in6_addr mapped{};
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
            return ntohs(v6.sin6_port) == clientPort && std::memcmp(&v6.sin6_addr, &mapped, sizeof mapped) == 0;
        }
        return false;
    };
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat status {};
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || !isClient(peer)) {
            continue;
        }
        const auto get = [fd](int level, int name) {
            int value = 0;
            socklen_t size = sizeof value;
            return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
        };
        return DeadPeerTimers{get(SOL_SOCKET, SO_KEEPALIVE) == 1, get(IPPROTO_TCP, TCP_KEEPIDLE),
                              get(IPPROTO_TCP, TCP_KEEPINTVL), get(IPPROTO_TCP, TCP_KEEPCNT),
                              get(IPPROTO_TCP, TCP_USER_TIMEOUT)};
    }
    return std::nullopt;
}

void ExpectDeadPeerNoticedInAboutAMinute(const std::optional<DeadPeerTimers>& timers)
{
    ASSERT_TRUE(timers) << "no server end for the client";
    EXPECT_TRUE(timers->bKeepAlive);
    const int nIdleGiveUp = timers->nIdleSeconds + timers->nIntervalSeconds * timers->nProbes;
    EXPECT_GE(nIdleGiveUp, 30);
    EXPECT_LE(nIdleGiveUp, 90);
    EXPECT_GE(timers->nUserTimeoutMs, 30'000);
    EXPECT_LE(timers->nUserTimeoutMs, 90'000);
}

} // namespace testkit
