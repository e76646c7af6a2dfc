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

// A new client handle whose callbacks get pUser; null when the library refuses.
MosquittoPtr NewMosquitto(const std::string& clientId, bool bCleanSession, void* pUser);

// The library's text for one of its result codes (its errno text for MOSQ_ERR_ERRNO).
std::string MosquittoError(int nResult);
