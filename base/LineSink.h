#pragma once
// Where a scanner hands over each line it builds: the server in the program, a recorder in tests.

#include <cstddef>

class ILineSink {
public:
    virtual ~ILineSink() = default;

    // Any thread: copies the line's bytes for every client routed for this controller and door,
    // and returns at once.
    virtual void Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength) = 0;
};
