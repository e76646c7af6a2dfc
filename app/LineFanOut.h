#pragma once
// Hands each line of the scanner to every sink it was given: the TCP server and, when one is
// configured, the MQTT publisher. The sinks are fixed when the fan-out is made, and it can be
// neither changed nor reassigned: a scanner sends through it from its own thread for as long as it
// runs, and a run that wants other sinks makes a new fan-out with a new scanner.

#include "base/LineSink.h"

#include <utility>
#include <vector>

class CLineFanOut : public ILineSink {
public:
    explicit CLineFanOut(std::vector<ILineSink*> sinks) : m_sinks(std::move(sinks)) {}
    CLineFanOut(const CLineFanOut&) = delete;
    CLineFanOut& operator=(const CLineFanOut&) = delete;

    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override
    {
        for (ILineSink* pSink : m_sinks) {
            pSink->Send(nControlID, nDoorID, pData, nLength);
        }
    }

private:
    const std::vector<ILineSink*> m_sinks;
};
