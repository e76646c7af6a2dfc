/*
 * Gives benchmarks their loopback clients and the descriptors these need, counts from the server's
 * log how many clients came and went, and reads the process's memory for comparison before and
 * after.
 */
#include "bench/BenchKit.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

void CountingLog::AddLog(std::unique_ptr<std::string> text)
{
    if (!text) {
        return;
    }
    // Clients are recognised by the wording of the server's log lines, so a change of wording
    // there must be matched here.
    if (text->starts_with("new client")) {
        ++m_nAccepted;
    } else if (text->starts_with("client ip = ") && text->ends_with(" disconnected")) {
        ++m_nDeparted;
    } else if (!text->starts_with("Port ") && !text->starts_with("Stoping") && !text->starts_with("TCP server")) {
        std::fprintf(stderr, "server: %s\n", text->c_str());
    }
}

void RaiseDescriptorLimit(std::size_t nWanted)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < nWanted) {
        // The soft limit cannot pass the hard one; reading it again below shows whether the raise
        // was enough.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, nWanted);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < nWanted) {
        throw std::runtime_error("need " + std::to_string(nWanted) + " descriptors; raise ulimit -n");
    }
}

std::size_t HeapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    // Blocks that malloc maps directly are not in uordblks; hblkhd adds them.
    return info.uordblks + info.hblkhd;
}

std::size_t ResidentBytes()
{
    long nPages = 0;
    long nResident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &nPages, &nResident) != 2) {
            nResident = 0;
        }
        std::fclose(statm);
    }
    // statm counts pages: 1000 resident pages of 4096 bytes give 4096000.
    return static_cast<std::size_t>(nResident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<int> ConnectClients(int port, std::size_t nClients)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (std::size_t i = 0; i < nClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel can complete a connection before the server accepts it, so success here does
        // not mean Accepted() has counted it.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
        fds.push_back(fd);
    }
    // The caller now owns the descriptors and closes them.
    return fds;
}
