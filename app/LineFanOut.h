#pragma once
// Hands each line of the scanner to every sink it was given: the TCP server and, when one is
// configured, the MQTT publisher.

#include "base/LineSink.h"

#include <vector>

class CLineFanOut : public ILineSink {
public:
    void Add(ILineSink* pSink) { m_sinks.push_back(pSink); }
    void Clear() { m_sinks.clear(); }
    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override
    {
        for (ILineSink* pSink : m_sinks) {
            pSink->Send(nControlID, nDoorID, pData, nLength);
        }
    }

private:
    std::vector<ILineSink*> m_sinks;
};
