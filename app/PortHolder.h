#pragma once
// Who holds a TCP port that Run could not open: the relay installed as a service on the same
// settings holds its ports while it runs, and the desktop program beside it must say so plainly.

#include <cstdint>
#include <string>

// The process listening on the TCP port (IPv4 or IPv6), 0 when none is or the system cannot tell.
std::uint32_t ListenerProcess(int nPort);
// The name of the running service whose process that is; empty when it is no service's.
std::string ServiceOfProcess(std::uint32_t nProcess);
