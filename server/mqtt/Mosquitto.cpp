#include "server/mqtt/Mosquitto.h"

#include <mosquitto.h>

#include <cerrno>
#include <system_error>

namespace {

// Set up at the first handle, torn down when the process ends.
class CMosquittoLibrary {
public:
    CMosquittoLibrary() { mosquitto_lib_init(); }
    ~CMosquittoLibrary() { mosquitto_lib_cleanup(); }
    CMosquittoLibrary(const CMosquittoLibrary&) = delete;
    CMosquittoLibrary& operator=(const CMosquittoLibrary&) = delete;
};

} // namespace

void MosquittoDeleter::operator()(mosquitto* pHandle) const noexcept { mosquitto_destroy(pHandle); }

MosquittoPtr NewMosquitto(const std::string& clientId, bool bCleanSession, void* pUser)
{
    static const CMosquittoLibrary library;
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
