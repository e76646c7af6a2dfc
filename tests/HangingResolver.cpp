#include "tests/HangingResolver.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_released;
bool g_bHolding = false;
int g_nHeld = 0;

} // namespace

namespace testkit {

HangingResolver::HangingResolver()
{
    std::lock_guard lock(g_mutex);
    g_bHolding = true;
}

HangingResolver::~HangingResolver() { Release(); }

int HangingResolver::Held() const
{
    std::lock_guard lock(g_mutex);
    return g_nHeld;
}

void HangingResolver::Release()
{
    {
        std::lock_guard lock(g_mutex);
        g_bHolding = false;
    }
    g_released.notify_all();
}

} // namespace testkit

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    using Resolve = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system = reinterpret_cast<Resolve>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || testkit::kHangingHost != node) {
        return system(node, service, hints, result);
    }
    std::unique_lock lock(g_mutex);
    ++g_nHeld;
    g_released.wait(lock, [] { return !g_bHolding; });
    --g_nHeld;
    return EAI_AGAIN;
}
