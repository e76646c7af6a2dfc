#pragma once
// Time stamps that cross threads as one atomic integer: the steady clock in nanoseconds.

#include <chrono>
#include <cstdint>

inline std::int64_t SteadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
