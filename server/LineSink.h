#pragma once
// Where scanners hand their lines: one line, with the controller and door it belongs to.

#include <cstddef>

class ILineSink {
public:
    virtual ~ILineSink() = default;
    // Any thread: copies the bytes (valid only during the call) and returns without waiting.
    virtual void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) = 0;
};
