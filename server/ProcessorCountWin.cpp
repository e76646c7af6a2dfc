#include "server/ProcessorCount.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

unsigned ProcessorCount()
{
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) != 0 && processMask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(processMask)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}
