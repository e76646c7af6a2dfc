#pragma once
// A thin RAII layer over the broker's client library: the library set up once per process and
// client handles that are destroyed with their owner.

#include <memory>
#include <string>

struct mosquitto;

struct MosquittoDeleter {
    void operator()(mosquitto* pHandle) const noexcept;
};
using MosquittoPtr = std::unique_ptr<mosquitto, MosquittoDeleter>;

// Held, for its life, by a thread that may still be inside the library when the process ends (a
// connect attempt, which Stop abandons while its name lookup hangs): the library's teardown at exit
// first waits a moment for every such thread to let go, since it frees what they use.
class CMosquittoUse {
public:
    CMosquittoUse();
    ~CMosquittoUse();
    CMosquittoUse(const CMosquittoUse&) = delete;
    CMosquittoUse& operator=(const CMosquittoUse&) = delete;
};

// A new client handle whose callbacks get pUser; null when the library refuses.
MosquittoPtr NewMosquitto(const std::string& clientId, bool bCleanSession, void* pUser);

// The library's text for one of its result codes (its errno text for MOSQ_ERR_ERRNO).
std::string MosquittoError(int nResult);
