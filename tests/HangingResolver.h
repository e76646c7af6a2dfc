#pragma once
// A host name whose lookup never answers until the test lets it, as a name server that does not
// answer would hold it: this test program's getaddrinfo stands in front of the system's (every
// library of the process, the MQTT client library included, calls it) and holds every lookup of
// kHangingHost until Release; other names go to the system's resolver unchanged. No name server
// and no network are involved, so the lookup hangs exactly as long as the test says.

#include <string>

namespace testkit {

inline const std::string kHangingHost = "lookup-hangs.invalid";

// Holds lookups of kHangingHost while it lives (or until Release); they then fail with EAI_AGAIN.
class HangingResolver {
public:
    HangingResolver();
    ~HangingResolver();  // releases
    HangingResolver(const HangingResolver&) = delete;
    HangingResolver& operator=(const HangingResolver&) = delete;

    int Held() const;  // lookups of kHangingHost that are held right now
    void Release();
};

} // namespace testkit
