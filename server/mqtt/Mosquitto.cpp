#include "server/mqtt/Mosquitto.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace {

// Threads holding a CMosquittoUse.
constinit std::atomic<int> g_nUses{0};
// How long the process's end waits for them: a connect that is refused or fails ends within
// moments; only a name server that never answers keeps one longer.
constexpr auto kExitWait = std::chrono::seconds(5);
constexpr auto kExitPoll = std::chrono::milliseconds(10);

// Set up at the first use, torn down when the process ends.
class CMosquittoLibrary {
public:
    CMosquittoLibrary()
    {
        // OpenSSL, which the library uses, frees its own state at exit as well: set up here first,
        // it is torn down after this object, once the threads inside the library have let go.
        OPENSSL_init_ssl(0, nullptr);
        mosquitto_lib_init();
    }
    ~CMosquittoLibrary()
    {
        const auto deadline = std::chrono::steady_clock::now() + kExitWait;
        while (g_nUses.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kExitPoll);
        }
        mosquitto_lib_cleanup();
    }
    CMosquittoLibrary(const CMosquittoLibrary&) = delete;
    CMosquittoLibrary& operator=(const CMosquittoLibrary&) = delete;
};

void SetUpLibrary()
{
    static const CMosquittoLibrary library;
}

} // namespace

CMosquittoUse::CMosquittoUse()
{
    SetUpLibrary();
    g_nUses.fetch_add(1);
}

CMosquittoUse::~CMosquittoUse() { g_nUses.fetch_sub(1); }

void MosquittoDeleter::operator()(mosquitto* pHandle) const noexcept { mosquitto_destroy(pHandle); }

MosquittoPtr NewMosquitto(const std::string& clientId, bool bCleanSession, void* pUser)
{
    SetUpLibrary();
    return MosquittoPtr(mosquitto_new(clientId.c_str(), bCleanSession, pUser));
}

std::string MosquittoError(int nResult)
{
    if (nResult == MOSQ_ERR_ERRNO) {
        return std::error_code(errno, std::generic_category()).message();
    }
    if (nResult == MOSQ_ERR_KEEPALIVE) {
        return "the broker did not answer the keep-alive";  // the library has no text of its own for it
    }
    return mosquitto_strerror(nResult);
}
