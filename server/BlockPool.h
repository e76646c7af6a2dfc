#pragma once
// Blocks that hold the bytes of handed-over lines. A block goes back to its pool when the last
// client has written its lines, and is handed out again: steady traffic then reuses memory that
// is already mapped instead of mapping (and faulting in) fresh pages for every batch.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CBlockPool : public std::enable_shared_from_this<CBlockPool> {
public:
    // The size of a pooled block: small enough to come from the heap, large enough for hundreds
    // of lines.
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    // The most idle memory the pool keeps: as much as one client may have waiting.
    static constexpr std::size_t kMaxIdleBlocks = (32u << 20) / kBlockBytes;

    // An empty block with room for at least nBytes; it returns to the pool when released. Blocks
    // for lines longer than kBlockBytes are made to measure and not kept. The pool must be owned
    // by a shared_ptr.
    std::shared_ptr<std::string> Get(std::size_t nBytes);

private:
    void Put(std::unique_ptr<std::string> block);

    std::mutex m_mutex;
    std::vector<std::unique_ptr<std::string>> m_idle;
};
