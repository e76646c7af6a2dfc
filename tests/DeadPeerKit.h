#pragma once
// The timers with which the relay's end of a client's connection notices a vanished peer, read back
// through /proc (Linux alone: another platform gives no way to find a process's sockets).

#include <optional>

namespace testkit {

// How one socket notices a peer that vanished without closing, as the system reports it.
struct DeadPeerTimers {
    bool bKeepAlive = false;
    int nIdleSeconds = 0;      // TCP_KEEPIDLE
    int nIntervalSeconds = 0;  // TCP_KEEPINTVL
    int nProbes = 0;           // TCP_KEEPCNT
    int nUserTimeoutMs = 0;    // TCP_USER_TIMEOUT; 0: the system's own, a quarter of an hour
};
// The timers of this process's socket whose peer is 127.0.0.1:clientPort: the server's end of a
// loopback client's connection. Nullopt when there is no such socket.
std::optional<DeadPeerTimers> ServerEndTimers(int clientPort);
// Expects a socket with these timers to give up on a vanished peer in about a minute (30 to 90 s):
// idle, by keep-alive probes; with data unacknowledged, by the user timeout.
void ExpectDeadPeerNoticedInAboutAMinute(const std::optional<DeadPeerTimers>& timers);

} // namespace testkit
