#pragma once
// The last lines of the log as written, for the status page: a ring that the log's consumer
// thread fills and any thread reads. Never on the way of a row: only the log's own thread adds.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CLogTail {
public:
    static constexpr std::size_t kLines = 200;

    // One written line, without its line ending; the oldest goes once kLines are held.
    void Add(std::string_view line);
    // The lines held, oldest first.
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_ring;  // grows to kLines, then m_nNext wraps
    std::size_t m_nNext = 0;
};
