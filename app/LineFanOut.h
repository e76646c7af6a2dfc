#pragma once
// Hands each line of the scanner to every sink it was given: the TCP server and, when one is
// configured, the MQTT publisher. A reload that changes the publisher swaps the sinks between two
// lines: a line goes whole to the sinks before the swap or whole to those after it.

#include "base/LineSink.h"

#include <mutex>
#include <utility>
#include <vector>

class CLineFanOut : public ILineSink {
public:
    explicit CLineFanOut(std::vector<ILineSink*> sinks) : m_sinks(std::move(sinks)) {}
    CLineFanOut(const CLineFanOut&) = delete;
    CLineFanOut& operator=(const CLineFanOut&) = delete;

    void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) override
    {
        const std::lock_guard lock(m_mutex);
        for (ILineSink* pSink : m_sinks) {
            pSink->Send(nControlID, nDoorID, pData, nLength);
        }
    }

    // Any thread: the next line goes to these sinks; once it returns, no line goes to the old ones.
    void SetSinks(std::vector<ILineSink*> sinks)
    {
        const std::lock_guard lock(m_mutex);
        m_sinks = std::move(sinks);
    }

private:
    std::mutex m_mutex;  // never contended but by a swap
    std::vector<ILineSink*> m_sinks;
};
